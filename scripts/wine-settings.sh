# shellcheck shell=bash
# The Wine settings of the project's scripts and tests, in one place;
# sourced (". scripts/wine-settings.sh"). A value already in the
# environment wins.
#   WINEPREFIX        the project's own prefix beside the Windows build, not
#                     the user's ~/.wine: two checkouts never share one
#   WINEDEBUG         no debug channels
#   WINEDLLOVERRIDES  no Mono or Gecko (their installers would ask in a
#                     window), and no debugger: a crashed program ends
#                     instead of waiting for one that has no window to show
#   DISPLAY           unset when empty: Wine's null driver stands in
wine_settings_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export WINEPREFIX="${WINEPREFIX:-$wine_settings_root/build-win/wine-prefix}"
# Wine takes only an absolute path.
case "$WINEPREFIX" in /*) ;; *) WINEPREFIX="$PWD/$WINEPREFIX" ;; esac
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}"
if [ -z "${DISPLAY:-}" ]; then unset DISPLAY; fi
unset wine_settings_root
