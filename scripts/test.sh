#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds both targets and runs every test:
# natively (the end-to-end tests include the Windows programs under Wine),
# the Windows build's own tests under Wine, the whole native suite again
# under AddressSanitizer and UndefinedBehaviorSanitizer, and a short run of
# every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh
bash scripts/build-windows.sh
bash scripts/prepare-wine.sh

status=0
echo "== native tests"
(cd build && ctest --output-on-failure -j2 --timeout 900) || status=1

echo "== Windows tests under Wine"
bash scripts/test-windows.sh || status=1

echo "== native tests under AddressSanitizer and UndefinedBehaviorSanitizer"
bash scripts/test-sanitizers.sh || status=1

echo "== the hang-up release under ThreadSanitizer"
bash scripts/test-tsan.sh || status=1

echo "== fuzz smoke"
bash scripts/fuzz-smoke.sh || status=1

exit $status
