#!/bin/sh
# Captures the iperf 2 report fixtures of the relay's tests from the real
# iperf on this machine (Debian 12: iperf 2.1.8), over loopback only.
# The server runs with the relay's own options "-sui1 -w10M", or with a
# small buffer (-w 4K) where losses are wanted; only the port differs from
# the relay's (15001 instead of 5001, so a running relay is not disturbed).
# Run from this directory; the files are overwritten. Each file is iperf's
# standard output and standard error, as it printed them.
set -eu
port=15001

capture() {  # capture FILE "SERVER OPTIONS" CLIENT-COMMAND...
  file=$1 server=$2
  shift 2
  # shellcheck disable=SC2086  # the server's options are words
  iperf $server -p $port > "$file" 2>&1 &
  pid=$!
  sleep 1
  "$@" > /dev/null 2>&1 || true
  sleep 1
  kill $pid
  wait $pid 2>/dev/null || true
}

capture iperf218_clean_3s.txt "-sui1 -w10M" iperf -c 127.0.0.1 -p $port -u -t 3 -b 10M
capture iperf218_2s.txt "-sui1 -w10M" iperf -c 127.0.0.1 -p $port -u -t 2 -b 10M
# Sent faster than a 4 KB buffer drains: counts under 1000, unpadded.
capture iperf218_small_loss.txt "-sui1 -w 4K" iperf -c 127.0.0.1 -p $port -u -t 3 -b 120M
# Small datagrams far too fast: six-digit loss in the summary.
capture iperf218_six_digit_loss.txt "-sui1 -w 4K" iperf -c 127.0.0.1 -p $port -u -t 5 -l 100 -b 5G
capture iperf218_out_of_order.txt "-sui1 -w10M" python3 ./send_out_of_order.py $port 3.2
