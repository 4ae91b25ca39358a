#!/usr/bin/env bash
# Prepares Wine for the Windows programs and their tests, also on a machine
# with no X server. The first start creates the prefix, which takes a while.
set -euo pipefail

# From wine-settings.sh: WINEPREFIX, WINEDEBUG and WINEDLLOVERRIDES, exported.
. "$(dirname "${BASH_SOURCE[0]}")/wine-settings.sh"
mkdir -p "$(dirname "$WINEPREFIX")"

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
