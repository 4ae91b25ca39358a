#!/usr/bin/env bash
# Prepares a Wine prefix once per build for the Wine end-to-end tests,
# which copy it so that each test has a prefix, and so a wineserver, of its
# own: Wine creates sockets in the wineserver, and one of the same prefix
# running in another network namespace would bind the ports there.
#   wine_template_prefix.sh DIR
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
export WINEPREFIX="${1:?usage: wine_template_prefix.sh DIR}"
stamp="$WINEPREFIX/.linecheck-template"
if [ -f "$stamp" ]; then
  echo "Wine template prefix is ready: $WINEPREFIX"
  exit 0
fi
rm -rf "$WINEPREFIX"
bash "$root/scripts/prepare-wine.sh"
# Copies are taken only once this prefix's wineserver has written
# everything and ended.
timeout 120 wineserver -w
touch "$stamp"
echo "Wine template prefix made: $WINEPREFIX"
