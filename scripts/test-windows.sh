#!/usr/bin/env bash
# Runs the Windows build's tests under Wine, also on a machine with no X
# server: console programs need no display, and Wine's null display driver
# stands in for the windows the dialog tests create.
#   test-windows.sh [BUILD_DIR [ctest arguments...]]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-win}"
# Wine takes only an absolute prefix path.
[ ! -d "$build" ] || build="$(cd "$build" && pwd)"

if ! command -v wine >/dev/null && ! command -v wine64 >/dev/null; then
  echo "wine is not installed: run scripts/install-deps.sh" >&2
  exit 1
fi
if [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "no Windows build in $build: run scripts/build-windows.sh first" >&2
  exit 1
fi

export WINEPREFIX="${WINEPREFIX:-$build/wine-prefix}"
# From wine-settings.sh: WINEPREFIX, WINEDEBUG and WINEDLLOVERRIDES, exported.
. "$root/scripts/wine-settings.sh"
bash "$root/scripts/prepare-wine.sh"
# As root the tests run in a world of their own (their own wineserver, PIDs
# and /tmp), so processes they end by name are only their own.
world=()
[ "$(id -u)" -ne 0 ] || world=(bash "$root/tests/support/isolated_world.sh")
exec "${world[@]}" ctest --test-dir "$build" --output-on-failure "${@:2}"
