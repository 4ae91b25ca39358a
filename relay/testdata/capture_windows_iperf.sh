#!/usr/bin/env bash
# Captures the Windows iperf 2 report fixtures of the relay's tests: the
# iperf.exe that packaging/windows/build_iperf.sh builds from Debian's
# source package, run under Wine as the relay runs it ("-sui1 -w10M", port
# 15001 instead of 5001), its standard output through a pipe, over loopback
# only. Debian's native iperf sends. Run as root from this directory with
# the Windows iperf's path; a Wine prefix of the capture's own is made in
# a scratch directory. The files are overwritten.
#   capture_windows_iperf.sh PATH/TO/iperf.exe
set -euo pipefail
iperf_exe="$(realpath "${1:?usage: capture_windows_iperf.sh PATH/TO/iperf.exe}")"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
port=15001

scratch="$(mktemp -d)"
export WINEPREFIX="$scratch/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
bash "$root/scripts/prepare-wine.sh"
cp "$iperf_exe" "$scratch/iperf.exe"

capture() {  # capture FILE "SERVER OPTIONS" "SENDER OPTIONS"...
  local file=$1 server=$2
  shift 2
  # cat keeps iperf's output a pipe, as the relay's is.
  # shellcheck disable=SC2086  # the options are words
  (cd "$scratch" && exec wine ./iperf.exe $server -p $port 2>&1 | cat >"$here/$file") &
  local reader=$!
  for _ in $(seq 100); do grep -qi ":$(printf '%04X' $port) " /proc/net/udp && break; sleep 0.1; done
  local sender
  for sender in "$@"; do
    # shellcheck disable=SC2086
    iperf -c 127.0.0.1 -p $port -u $sender >/dev/null 2>&1 || true
    sleep 1
  done
  wineserver -k
  wait "$reader" 2>/dev/null || true
}

# Two clean 3-second tests with one server, as Y runs a second test.
capture windows_iperf218_two_tests.txt "-sui1 -w10M" "-t 3 -b 10M" "-t 3 -b 10M"
# Sent faster than a 4 KB buffer drains: losses.
capture windows_iperf218_small_loss.txt "-sui1 -w 4K" "-t 3 -b 120M"
