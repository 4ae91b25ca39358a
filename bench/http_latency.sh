#!/usr/bin/env bash
# Latency of the address probe (FetchHeaderText) against the reference test
# server on loopback, next to curl -I on the same machine.
#
#   bench/http_latency.sh [BUILD_DIR] [REQUESTS]
#
# curl is one process per request, so its figure includes a process start;
# the bench program is timed the same way (one request per process start)
# for the ratio, and once more with all requests in one process. Each
# per-process figure is the best of three rounds. Target: the per-process
# ratio fetch_header_bench / curl within 1.2.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
requests=${2:-200}
rounds=3

bench=$(find "$build" -name fetch_header_bench -type f -perm -u+x -print -quit)
if [ -z "$bench" ]; then
  echo "fetch_header_bench not found under $build; build the target first" >&2
  exit 1
fi
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }
# Debian's python3 first: a version manager's shim starts much slower.
python=$(command -v /usr/bin/python3 || command -v python3)

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$python" "$root/tests/support/fault_test_server.py" --host 127.0.0.1 --port 0 --fault no-probe \
  >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on ' "$work/server.out" 2>/dev/null && break
  sleep 0.05
done
address=$(sed -n 's/^listening on //p' "$work/server.out")
[ -n "$address" ] || { echo "reference server did not start" >&2; cat "$work/server.err" >&2; exit 1; }
url="http://$address/ip/"

now_ns() { date +%s%N; }

# Mean milliseconds per run of "$@", best of the rounds.
per_process_ms() {
  local best=
  for _ in $(seq "$rounds"); do
    local start end
    start=$(now_ns)
    for _ in $(seq "$requests"); do "$@" >/dev/null || { echo "failed: $*" >&2; exit 1; }; done
    end=$(now_ns)
    local ms
    ms=$(awk -v t=$((end - start)) -v n="$requests" 'BEGIN { printf "%.3f", t / n / 1e6 }')
    if [ -z "$best" ] || awk -v a="$ms" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$ms; fi
  done
  echo "$best"
}

# Warm up both clients and the server.
for _ in $(seq 20); do "$bench" "$url"; curl -sI -o /dev/null "$url"; done

bench_ms=$(per_process_ms "$bench" "$url")
curl_ms=$(per_process_ms curl -sI -o /dev/null "$url")
start_ms=$(per_process_ms /bin/true)
read -r _ _ _ mean_us _ median_us < <("$bench" "$url" "$requests")
ratio=$(awk -v a="$bench_ms" -v b="$curl_ms" 'BEGIN { printf "%.2f", a / b }')
verdict=$(awk -v r="$ratio" 'BEGIN { print (r <= 1.2 ? "within target" : "ABOVE TARGET") }')

printf '\nFetchHeaderText against the reference server at %s (%s requests)\n\n' "$address" "$requests"
printf '%-44s %12s\n' "client" "ms/request"
printf '%-44s %12s\n' "--------------------------------------------" "------------"
printf '%-44s %12s\n' "fetch_header_bench, one process per request" "$bench_ms"
printf '%-44s %12s\n' "curl -sI, one process per request" "$curl_ms"
printf '%-44s %12s\n' "fetch_header_bench, all in one process" \
  "$(awk -v u="$mean_us" 'BEGIN { printf "%.3f", u / 1000 }')"
printf '%-44s %12s\n' "  (median in one process)" \
  "$(awk -v u="$median_us" 'BEGIN { printf "%.3f", u / 1000 }')"
printf '%-44s %12s\n' "process start alone (/bin/true)" "$start_ms"
printf '\nratio fetch_header_bench / curl, per process: %s (target <= 1.20: %s)\n' "$ratio" "$verdict"
