#!/usr/bin/env bash
# The main job: sets up this machine, builds, starts the bundled reference
# test and results servers, runs a short line check with Linecheck
# (answering N at the prompt) and shows the stored upload. As root the
# servers sit behind a router on a shaped 50 Mbit/s line in network
# namespaces of the demo's own; otherwise everything runs on loopback.
# Leaves nothing running.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh demo
bash scripts/build.sh >/dev/null

# Nothing in these paths may hold the hand-over word, or the run would
# hand over instead of showing the prompt.
demo=$(mktemp -d /tmp/lc-demo.XXXXXX)
mkdir -p "$demo/bin" "$demo/work" "$demo/temp" "$demo/uploads"
pids=()
namespaces=0
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ "$namespaces" = 1 ] && bash "$root/tests/support/line_network.sh" down
  return 0
}
trap cleanup EXIT

server=() customer=() host=127.0.0.1 test_port=0 results_port=0
if [ "$(id -u)" = 0 ]; then
  bash tests/support/line_network.sh up --rate 50mbit
  namespaces=1
  server=(ip netns exec lcl-server)
  customer=(ip netns exec lcl-customer)
  host=198.51.100.1 test_port=8080 results_port=8081
fi

# A copy of the programs whose path lacks the hand-over word, so the run
# ends at the repeat prompt.
cp build/controller/Linecheck "$demo/bin/lc-demo"
cp build/relay/Benchrelay "$demo/bin/Benchrelay"

"${server[@]}" /usr/bin/python3 tools/test_server.py --host "$host" --port "$test_port" \
  --rate 20M --log "$demo/requests.log" >"$demo/test-server.out" 2>&1 &
pids+=($!)
"${server[@]}" bash tools/results_server/run.sh "$host:$results_port" "$demo/uploads" \
  >"$demo/results-server.out" 2>&1 &
pids+=($!)

for _ in $(seq 100); do
  grep -q "listening on" "$demo/test-server.out" 2>/dev/null && [ -s "$demo/results-server.out" ] && break
  sleep 0.1
done
sleep 0.5
test_port=$(sed -n 's/^listening on [0-9.]*:\([0-9]*\).*/\1/p' "$demo/test-server.out")
results_port=$(head -n 1 "$demo/results-server.out")
cat >"$demo/bin/linecheck.ini" <<INI
test_server_url=http://$host:$test_port
results_url=http://$host:$results_port/raruzadizuvavavir.php
INI

where="on loopback"
[ "$namespaces" = 1 ] && where="behind a shaped 50 Mbit/s line (network namespaces)"
echo "== Linecheck 5: test server http://$host:$test_port, results server http://$host:$results_port, $where"
# The user answers N a little after the prompt, once iperf's final summary
# (and with it the upload) is through.
(cd "$demo/work" && (sleep 12; printf 'N') | "${customer[@]}" env TEMP="$demo/temp" "$demo/bin/lc-demo" 5) || true

sleep 1
echo
echo "== Stored uploads in $demo/uploads"
found=0
for file in "$demo"/uploads/*.upload; do
  [ -f "$file" ] || continue
  found=1
  echo "-- $file"
  cat "$file"
done
[ "$found" = 1 ] || echo "(no upload was stored)"
echo
if [ "$found" = 1 ] && cmp -s "$file" "$demo/work/iperf.log"; then
  echo "The last upload equals the measurement log $demo/work/iperf.log byte for byte."
else
  echo "Measurement log: $demo/work/iperf.log"
fi
