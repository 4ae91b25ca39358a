#!/usr/bin/env bash
# Installs the Debian packages a role needs. Safe to run again: apt-get
# skips what is already there.
#
#   install-deps.sh [--check] [ROLE...]
#
# --check installs nothing: it names what is missing and fails if anything is.
#
#   operator-test-server  build and run the operator's test server
#                         (scripts/build.sh --only test-server)
#   operator-results      the results service (its install.sh also installs
#                         what it lacks), PostgreSQL 15, cron and logrotate
#   operator-bundle       make (and sign) the Windows bundle customers
#                         download: mingw-w64, Debian's sources of iperf and
#                         wget, osslsigncode; Wine to try it
#   demo                  the native build and the peers a line check needs
#                         (scripts/demo.sh)
#   test                  everything the test command runs (the default)
set -euo pipefail

# Building the programs and the operator's test server (no tests).
build_packages=(build-essential cmake ninja-build pkg-config libssl-dev libboost1.81-dev)
# The operator's test server: its build, iperf 2 for the streams, nc and
# curl to see what it sends.
operator_test_server_packages=("${build_packages[@]}" iperf netcat-openbsd curl)
# The results service, as install.sh sets it up, with PostgreSQL 15 and
# what runs the day-2 tasks where systemd does not.
operator_results_packages=(nginx php8.2-fpm php8.2-cli php8.2-mbstring php8.2-sqlite3 php8.2-pgsql
  sqlite3 postgresql-15 postgresql-client-15 openssl curl cron logrotate)
# The Windows bundle, signed, and Wine to try it.
operator_bundle_packages=("${build_packages[@]}" g++-mingw-w64-x86-64 mingw-w64-tools dpkg-dev
  python3 osslsigncode wine wine64 iproute2 curl)
# The native programs, their tests' build and the peers of a line check.
demo_packages=(
  build-essential cmake ninja-build pkg-config libssl-dev
  googletest libgtest-dev
  # Boost.Beast and Boost.Asio: the operator's test server's HTTP and event loop
  libboost1.81-dev
  iperf wget curl iproute2 nftables procps psmisc util-linux
  php-cli python3
  nginx php8.2-fpm php8.2-sqlite3 php8.2-mbstring
)
# What only the tests need on top.
test_packages=(
  clang-format clang libclang-rt-14-dev ccache
  g++-mingw-w64-x86-64 mingw-w64-tools
  wine wine64
  tmux bsdextrautils python3-pil fonts-dejavu-core
  php8.2-pgsql postgresql-15 chromium phpunit
  # what the results service's install.sh puts on a machine (back-up tools too)
  php8.2-cli sqlite3 postgresql-client-15 openssl
  # apt-get source: the Windows iperf and wget of the bundle
  dpkg-dev
  # the Windows programs' windows on a screen of their own, keys sent and
  # pictures taken; a font with the dialog's Chinese characters and the
  # symbols Wine draws window buttons with
  xvfb xdotool x11-apps imagemagick fonts-wqy-microhei fonts-wine
  # nginx's stream module: the balancer in front of two test servers
  libnginx-mod-stream
  # HTTP load for the test server's benchmark
  wrk
  # Authenticode signatures of the bundle's programs
  osslsigncode
  # the shell check of every script; the day-2 tasks where systemd is absent
  shellcheck cron logrotate netcat-openbsd
)

usage() {
  echo "usage: install-deps.sh [--check] [operator-test-server|operator-results|operator-bundle|demo|test]..." >&2
  exit 2
}
check_only=0
if [ "${1-}" = --check ]; then check_only=1; shift; fi
[ $# -gt 0 ] || set -- test
packages=()
for role in "$@"; do
  case "$role" in
    operator-test-server) packages+=("${operator_test_server_packages[@]}") ;;
    operator-results) packages+=("${operator_results_packages[@]}") ;;
    operator-bundle) packages+=("${operator_bundle_packages[@]}") ;;
    demo) packages+=("${demo_packages[@]}") ;;
    test) packages+=("${demo_packages[@]}" "${test_packages[@]}") ;;
    *) echo "install-deps.sh: no role '$role'" >&2; usage ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "$check_only" = 1 ]; then
  [ ${#missing[@]} -eq 0 ] || { echo "missing: ${missing[*]}" >&2; exit 1; }
  echo "installed: every package of $*"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
fi

# mingw's C++ threads need the posix thread model.
if command -v update-alternatives >/dev/null && [ -e /usr/bin/x86_64-w64-mingw32-g++-posix ]; then
  $SUDO update-alternatives --set x86_64-w64-mingw32-g++ /usr/bin/x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || true
  $SUDO update-alternatives --set x86_64-w64-mingw32-gcc /usr/bin/x86_64-w64-mingw32-gcc-posix >/dev/null 2>&1 || true
fi
