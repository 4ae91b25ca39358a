#!/usr/bin/env bash
# Tries the Windows bundle as a customer runs it, on one machine (as root):
# makes the bundle for this try's servers (or takes BUNDLE.zip made for
# them), starts the operator's test server and the results service behind
# a shaped 50 Mbit/s line in network namespaces of its own
# (tools/line_network.sh, every host on the kernel's defaults), unpacks the
# bundle and runs Linecheck.exe from its folder under Wine in the
# customer's namespace with a Wine prefix of its own (so its wineserver runs
# there too, where 203.0.113.2 is the PC's public address and UDP 5001 is
# free), answers N at the prompt, and shows the test the results service
# stored. Fails unless the stored log equals the log the relay kept. The
# documentation ranges exist only inside the namespaces; the machine's own
# network and routes are never touched. Leaves nothing running.
#
#   try-bundle.sh [--seconds N] [--name PREFIX] [--keep] [BUNDLE.zip]
#
#   BUNDLE.zip   a bundle made with --test-server-url http://198.51.100.1:8080
#                --results-url http://198.51.100.1:8081/raruzadizuvavavir.php
#                --followup-sha256 '' (by default this script makes one in
#                build-package/try/)
#   --seconds N  the test time (default 5)
#   --name P     the namespaces' prefix (default lct)
#   --keep       keep the try's folder (console, logs, prefix) afterwards
# LINECHECK_WINE_TEMPLATE names a Wine prefix to copy (by default the
# project's, build-win/wine-prefix, when there is one).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
usage() {
  echo "usage: try-bundle.sh [--seconds N] [--name PREFIX] [--keep] [BUNDLE.zip]" >&2
  exit 2
}
seconds=5 name=lct keep=0 bundle=""
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=${2-}; shift 2 || usage ;;
    --name) name=${2-}; shift 2 || usage ;;
    --keep) keep=1; shift ;;
    -*) usage ;;
    *) [ -z "$bundle" ] || usage; bundle=$1; shift ;;
  esac
done
case $seconds in '' | *[!0-9]*) usage ;; esac
[ "$(id -u)" -eq 0 ] || { echo "try-bundle.sh: needs root (network namespaces)" >&2; exit 1; }
for program in wine python3 curl script; do
  command -v "$program" >/dev/null ||
    { echo "try-bundle.sh: $program is missing: bash scripts/install-deps.sh operator-bundle" >&2; exit 1; }
done

readonly HOST=198.51.100.1
readonly TEST_SERVER_URL=http://$HOST:8080
readonly RESULTS=http://$HOST:8081
server=(ip netns exec "$name-server")
customer=(ip netns exec "$name-customer")

# 1. The bundle, for this try's servers (iperf and wget from the cache
# once built).
if [ -z "$bundle" ]; then
  echo "== making the Windows bundle for $TEST_SERVER_URL and $RESULTS"
  bash "$root/scripts/package-windows.sh" --test-server-url "$TEST_SERVER_URL" \
    --results-url "$RESULTS/raruzadizuvavavir.php" --followup-sha256 '' \
    "$root/build-package/try" >/dev/null
  bundle=$(find "$root/build-package/try" -maxdepth 1 -name 'linecheck-*-windows-x64.zip' | sort | tail -n1)
fi
[ -f "$bundle" ] || { echo "try-bundle.sh: no bundle $bundle" >&2; exit 1; }
echo "== building the test server"
bash "$root/scripts/build.sh" "$root/build-package/test-server" --only test-server >/dev/null

# Nothing of this try's may hold the hand-over word but the bundle's
# folder itself (as on a customer's PC).
work=$(mktemp -d /tmp/lc-try.XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ ! -d "$work/wine-prefix" ] ||
    WINEPREFIX="$work/wine-prefix" timeout 20 "${customer[@]}" wineserver -k 2>/dev/null || true
  wait 2>/dev/null || true
  bash "$root/tools/line_network.sh" down --name "$name"
  if [ "$keep" = 1 ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
fail() {
  echo "try-bundle.sh: $1" >&2
  shift
  local file
  for file in "$@"; do echo "--- $file" >&2; tail -n 20 "$file" >&2 || true; done
  exit 1
}

# 2. The line and the servers.
bash "$root/tools/line_network.sh" up --name "$name" --rate 50mbit
mkdir -p "$work/results" "$work/customer"
cat >"$work/test-server.conf" <<CONF
listen=$HOST:8080
probe_text=KELMP
network=KELM-FTTX 203.0.113.0/24 rate=20M
iperf=$(command -v iperf)
CONF
"${server[@]}" "$root/build-package/test-server/test_server/linecheck-test-server" \
  --config "$work/test-server.conf" >"$work/test-server.out" 2>&1 &
pids+=($!)
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
printf '%s\n' "$password" | php "$root/results_server/bin/set-password.php" "$work/results" try >/dev/null
(umask 077 && printf 'user = "try:%s"\n' "$password" >"$work/curl.conf")
"${server[@]}" bash "$root/results_server/run.sh" "$HOST:8081" "$work/results" >"$work/results.out" 2>&1 &
pids+=($!)
ready() { "${server[@]}" curl -fsS -o /dev/null --max-time 2 "$1/healthz" 2>/dev/null; }
for _ in $(seq 100); do
  ready "$TEST_SERVER_URL" && ready "$RESULTS" && break
  sleep 0.2
done
{ ready "$TEST_SERVER_URL" && ready "$RESULTS"; } ||
  fail "the servers did not answer within 20 s" "$work/test-server.out" "$work/results.out"

# 3. The customer: the bundle unpacked, a Wine prefix of its own (a copy of
# the project's when there is one), everything of Wine in its namespace.
python3 -m zipfile -e "$bundle" "$work/customer"
folder=$(find "$work/customer" -mindepth 1 -maxdepth 1 -type d | head -n1)
grep -q "^test_server_url=$TEST_SERVER_URL"$'\r'"\$" "$folder/linecheck.ini" ||
  fail "$bundle was not made for $TEST_SERVER_URL" "$folder/linecheck.ini"
export WINEPREFIX="$work/wine-prefix"
# shellcheck source=wine-settings.sh
# From wine-settings.sh: WINEPREFIX, WINEDEBUG and WINEDLLOVERRIDES, exported.
. "$root/scripts/wine-settings.sh"
template=${LINECHECK_WINE_TEMPLATE:-$root/build-win/wine-prefix}
if [ -f "$template/system.reg" ]; then
  cp -a "$template" "$WINEPREFIX"
fi
echo "== preparing Wine in the customer's namespace"
"${customer[@]}" bash "$root/scripts/prepare-wine.sh"

echo "== Linecheck.exe $seconds from $folder, under Wine, as 203.0.113.2"
console="$work/console.out"
: >"$console"
# shellcheck source=answer-at-prompt.sh
. "$root/scripts/answer-at-prompt.sh"
status=0
(cd "$folder" && answer_at_prompt "$console" 180 | timeout 300 "${customer[@]}" env LC_ALL=C.UTF-8 \
  script -qfec "wine Linecheck.exe $seconds" "$console") || status=$?
timeout 30 "${customer[@]}" wineserver -w || true
[ "$status" = 0 ] || fail "Linecheck.exe ended with $status" "$console"
grep -q "Test Stop" "$console" || fail "Linecheck.exe stopped before the test" "$console"

# 4. What the results service stored, against the relay's log.
echo
echo "== The test as the results service stored it"
for _ in $(seq 50); do
  "${server[@]}" curl -fsS --noproxy '*' -K "$work/curl.conf" -o "$work/results.jsonl" \
    "$RESULTS/results.jsonl" 2>/dev/null && [ -s "$work/results.jsonl" ] && break
  sleep 0.2
done
[ -s "$work/results.jsonl" ] || fail "no upload was stored within 10 s" "$work/results.out" "$console"
python3 "$root/tools/stored_test.py" "$work/results.jsonl" "$RESULTS"
id=$(head -n 1 "$work/results.jsonl" | sed 's/^{"id":\([0-9]*\).*/\1/')
"${server[@]}" curl -fsS --noproxy '*' -K "$work/curl.conf" -o "$work/stored.log" "$RESULTS/results/$id/log"
cmp -s "$work/stored.log" "$folder/iperf.log" ||
  fail "the stored log differs from the relay's $folder/iperf.log" "$work/stored.log" "$folder/iperf.log"
echo "The stored log equals the relay's iperf.log byte for byte."
