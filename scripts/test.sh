#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds both targets and runs every test:
# natively, then the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh

status=0
echo "== native tests"
(cd build && ctest --output-on-failure -j2 --timeout 900) || status=1

if [ -x scripts/build-windows.sh ] || [ -f scripts/build-windows.sh ]; then
  echo "== Windows build under Wine"
  bash scripts/build-windows.sh
  bash scripts/test-windows.sh || status=1
fi
exit $status
