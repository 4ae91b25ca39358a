#!/usr/bin/env bash
# The main job: sets up this machine, builds, starts the bundled reference
# test and results servers on loopback, runs a short line check with
# Linecheck (answering N at the prompt) and shows the stored upload.
# Leaves nothing running.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
bash scripts/build.sh >/dev/null

demo=$(mktemp -d /tmp/linecheck-demo.XXXXXX)
mkdir -p "$demo/bin" "$demo/work" "$demo/temp" "$demo/uploads"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# A copy of the programs whose path lacks the hand-over word, so the run
# ends at the repeat prompt.
cp build/controller/Linecheck "$demo/bin/lc-demo"
cp build/relay/Benchrelay "$demo/bin/Benchrelay"

python3 tools/test_server.py --host 127.0.0.1 --port 0 --rate 10M \
  --log "$demo/requests.log" >"$demo/test-server.out" 2>&1 &
pids+=($!)
bash tools/results_server/run.sh 127.0.0.1:0 "$demo/uploads" >"$demo/results-server.out" 2>&1 &
pids+=($!)

for _ in $(seq 100); do
  grep -q "listening on" "$demo/test-server.out" 2>/dev/null && [ -s "$demo/results-server.out" ] && break
  sleep 0.1
done
test_port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$demo/test-server.out")
results_port=$(head -n 1 "$demo/results-server.out")
cat >"$demo/bin/linecheck.ini" <<INI
test_server_url=http://127.0.0.1:$test_port
results_url=http://127.0.0.1:$results_port/raruzadizuvavavir.php
INI

echo "== Linecheck 5 (reference test server on 127.0.0.1:$test_port," \
  "results server on 127.0.0.1:$results_port)"
# The user answers N a little after the prompt, once iperf's final summary
# (and with it the upload) is through.
(cd "$demo/work" && (sleep 12; printf 'N') | TEMP="$demo/temp" "$demo/bin/lc-demo" 5) || true

sleep 1
echo
echo "== Stored uploads in $demo/uploads"
found=0
for file in "$demo"/uploads/*; do
  [ -f "$file" ] || continue
  case "$file" in *.json) continue ;; esac
  found=1
  echo "-- $file"
  cat "$file"
done
[ "$found" = 1 ] || echo "(no upload was stored)"
echo
echo "Measurement log: $demo/work/iperf.log"
