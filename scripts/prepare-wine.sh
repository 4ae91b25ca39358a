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
# wineboot's output is kept for its failure. A first boot that fails is
# shown and tried once more, on the prefix's own wineserver ended first.
boot_log=$(mktemp "${TMPDIR:-/tmp}/wineboot.XXXXXX")
trap 'rm -f "$boot_log"' EXIT
boot() { timeout 600 "$wine_program" wineboot -i >"$boot_log" 2>&1; }
if ! boot; then
  echo "wineboot failed or timed out; its last lines:" >&2
  tail -n 20 "$boot_log" >&2
  timeout 60 wineserver -k >/dev/null 2>&1 || true
  boot || {
    echo "wineboot failed or timed out again; its last lines:" >&2
    tail -n 20 "$boot_log" >&2
    exit 1
  }
fi
# Windows get the null driver whenever X cannot be reached.
timeout 120 "$wine_program" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d 'x11,null' /f \
  >/dev/null 2>&1
