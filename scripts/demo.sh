#!/usr/bin/env bash
# The main job: sets up this machine, builds, starts the operator's test
# server (linecheck-test-server) and the results service, runs a short
# line check with Linecheck (answering N at the prompt) and shows the test
# as the results service stored it: its summary and the address of its
# page. As root the servers sit behind a router on a shaped 50 Mbit/s line
# in network namespaces of the demo's own; otherwise everything runs on
# loopback. Leaves nothing running.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh demo
bash scripts/build.sh >/dev/null

# Nothing in these paths may hold the hand-over word, or the run would
# hand over instead of showing the prompt.
demo=$(mktemp -d /tmp/lc-demo.XXXXXX)
mkdir -p "$demo/bin" "$demo/work" "$demo/temp" "$demo/results"
pids=()
namespaces=0
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ "$namespaces" = 1 ] && bash "$root/tools/line_network.sh" down
  return 0
}
trap cleanup EXIT

# fail MESSAGE [FILE...]: says what went wrong, shows the files, and stops.
fail() {
  echo "demo failed: $1" >&2
  shift
  for file in "$@"; do
    echo "--- $file" >&2
    tail -n 20 "$file" >&2 || true
  done
  exit 1
}

server=() customer=() host=127.0.0.1 test_port=0 results_port=0
customer_network=127.0.0.0/8
if [ "$(id -u)" = 0 ]; then
  bash tools/line_network.sh up --rate 50mbit
  namespaces=1
  server=(ip netns exec lcl-server)
  customer=(ip netns exec lcl-customer)
  host=198.51.100.1 test_port=8080 results_port=8081
  customer_network=203.0.113.0/24
fi

# A copy of the programs whose path lacks the hand-over word, so the run
# ends at the repeat prompt.
cp build/controller/Linecheck "$demo/bin/lc-demo"
cp build/relay/Benchrelay "$demo/bin/Benchrelay"

# The test server's settings: the customer's network, streams at 20M; no
# balancer watches its health, so it stops without a grace time.
cat >"$demo/test-server.conf" <<CONF
listen=$host:$test_port
probe_text=KELMP
network=KELM-FTTX $customer_network rate=20M
iperf=$(command -v iperf)
drain_seconds=0
CONF
"${server[@]}" build/test_server/linecheck-test-server --config "$demo/test-server.conf" \
  >"$demo/test-server.out" 2>&1 &
pids+=($!)
# The results service's pages need a login: one of this demo's own.
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
printf '%s\n' "$password" | php results_server/bin/set-password.php "$demo/results" demo >/dev/null
printf 'user = "demo:%s"\n' "$password" >"$demo/curl.conf"
(umask 077 && printf '%s\n' "$password" >"$demo/results-password")
"${server[@]}" bash results_server/run.sh "$host:$results_port" "$demo/results" \
  >"$demo/results-server.out" 2>&1 &
pids+=($!)

# Each server says when it serves; 20 s is far more than either takes.
servers_ready() {
  grep -q '"event":"listening"' "$demo/test-server.out" 2>/dev/null &&
    grep -q "^serving " "$demo/results-server.out" 2>/dev/null
}
for _ in $(seq 200); do
  servers_ready && break
  for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null || break 2; done
  sleep 0.1
done
servers_ready || fail "the test server or the results service did not start within 20 s" \
  "$demo/test-server.out" "$demo/results-server.out"
test_port=$(sed -n 's/.*"event":"listening","listen":"[0-9.]*:\([0-9]*\)".*/\1/p' "$demo/test-server.out")
results_port=$(head -n 1 "$demo/results-server.out")
case "$test_port:$results_port" in
  *[!0-9:]* | :* | *:) fail "no server port (test server '$test_port', results service '$results_port')" \
    "$demo/test-server.out" "$demo/results-server.out" ;;
esac
cat >"$demo/bin/linecheck.ini" <<INI
test_server_url=http://$host:$test_port
results_url=http://$host:$results_port/raruzadizuvavavir.php
INI

where="on loopback"
[ "$namespaces" = 1 ] && where="behind a shaped 50 Mbit/s line (network namespaces)"
echo "== Linecheck 5: test server http://$host:$test_port, results server http://$host:$results_port, $where"
# The user answers N once the prompt is on the console. script(1) gives the
# program a terminal (its colours show) and keeps a copy of what it shows.
console="$demo/console.out"
: >"$console"
# shellcheck source=answer-at-prompt.sh
. "$root/scripts/answer-at-prompt.sh"
status=0
(cd "$demo/work" && answer_at_prompt "$console" 120 | "${customer[@]}" env TEMP="$demo/temp" \
  script -qfec "$demo/bin/lc-demo 5" "$console") || status=$?
[ "$status" = 0 ] || fail "the line check ended with exit code $status" "$console"
grep -q "Test Stop" "$console" || fail "the line check stopped before the test" "$console"

# The upload follows the final summary line; give wget a moment.
echo
echo "== The test as the results service stored it"
found=0
for _ in $(seq 50); do
  "${server[@]}" curl -sS --noproxy '*' -K "$demo/curl.conf" -o "$demo/results.jsonl" \
    "http://$host:$results_port/results.jsonl" 2>/dev/null && [ -s "$demo/results.jsonl" ] && { found=1; break; }
  sleep 0.2
done
if [ "$found" = 1 ]; then
  /usr/bin/python3 - "$demo/results.jsonl" "http://$host:$results_port" "$demo/results-password" <<'PY'
import json, sys
with open(sys.argv[1]) as f:
    test = json.loads(f.readline())  # the newest test comes first
print(f"Test {test['id']} from {test['client_address']}, stored {test['arrival']}")
s = test["summary"]
if s:
    loss = 100.0 * s["lost"] / s["total"] if s["total"] else 0.0
    print(f"  {s['end'] - s['start']:.2f} s, mean {s['bits_per_second'] / 1e6:.2f} Mbit/s, "
          f"jitter {s['jitter_ms']:.3f} ms, lost {s['lost']} of {s['total']} datagrams ({loss:.2g} %)")
    for i in test["intervals"]:
        mark = "  <- loss" if i["lost"] else ""
        print(f"  {i['start']:5.1f}-{i['end']:5.1f} s  {i['bits_per_second'] / 1e6:7.2f} Mbit/s  "
              f"{i['lost']}/{i['total']}{mark}")
else:
    print("  (the log held no iperf 2 report)")
print(f"Its page: {sys.argv[2]}/results/{test['id']} (user demo, password in {sys.argv[3]})")
PY
  id=$(head -n 1 "$demo/results.jsonl" | sed 's/^{"id":\([0-9]*\).*/\1/')
  "${server[@]}" curl -sS --noproxy '*' -K "$demo/curl.conf" -o "$demo/stored.log" \
    "http://$host:$results_port/results/$id/log"
  if cmp -s "$demo/stored.log" "$demo/work/iperf.log"; then
    echo "The stored log equals the measurement log $demo/work/iperf.log byte for byte."
  fi
else
  fail "no upload was stored within 10 s (measurement log: $demo/work/iperf.log)" \
    "$demo/results-server.out"
fi
