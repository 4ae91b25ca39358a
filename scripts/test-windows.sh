#!/usr/bin/env bash
# Runs the Windows build's tests under Wine, also on a machine with no X
# server: console programs need no display, and Wine's null display driver
# stands in for the windows the dialog tests create.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-win}"

export WINEDEBUG="${WINEDEBUG:--all}"
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine}"
# No Mono or Gecko: their installers would ask in a window.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# Wine must not try an X display that is not there.
if [ -z "${DISPLAY:-}" ]; then unset DISPLAY; fi

wine_program="$(command -v wine || command -v wine64 || true)"
if [ -z "$wine_program" ]; then
  echo "wine is not installed: run scripts/install-deps.sh" >&2
  exit 1
fi
if [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "no Windows build in $build: run scripts/build-windows.sh first" >&2
  exit 1
fi

# The first start creates the prefix, which takes a while on a fresh machine.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "Creating the Wine prefix $WINEPREFIX ..."
fi
timeout 600 "$wine_program" wineboot -i >/dev/null 2>&1 || {
  echo "wineboot failed or timed out" >&2
  exit 1
}

# Windows get the null driver whenever X cannot be reached.
timeout 120 "$wine_program" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d 'x11,null' /f \
  >/dev/null 2>&1
exec ctest --test-dir "$build" --output-on-failure "${@:2}"
