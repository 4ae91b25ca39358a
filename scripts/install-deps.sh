#!/usr/bin/env bash
# Installs the Debian packages the project needs. Safe to run again:
# apt-get skips what is already there.
#
#   install-deps.sh demo   # the native build and the peers a line check needs
#   install-deps.sh        # everything: also the Windows build, Wine, the
#                          # sanitizer and fuzzing runtime the tests use
set -euo pipefail

profile=${1:-test}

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
)

case "$profile" in
  demo) packages=("${demo_packages[@]}") ;;
  test) packages=("${demo_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: install-deps.sh [demo|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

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
