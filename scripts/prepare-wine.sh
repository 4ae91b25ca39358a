#!/usr/bin/env bash
# Prepares Wine for the Windows programs and their tests, also on a machine
# with no X server. The first start creates the prefix, which takes a while.
set -euo pipefail

export WINEDEBUG="${WINEDEBUG:--all}"
# The project's own prefix beside the Windows build, not the user's ~/.wine:
# two checkouts never share one.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export WINEPREFIX="${WINEPREFIX:-$root/build-win/wine-prefix}"
mkdir -p "$(dirname "$WINEPREFIX")"
# No Mono or Gecko: their installers would ask in a window.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
if [ -z "${DISPLAY:-}" ]; then unset DISPLAY; fi

wine_program="$(command -v wine || command -v wine64)"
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
