#!/usr/bin/env bash
# Every benchmark of the two programs, side by side in one run, printed as
# one table of ratios (the measured figure over its reference measured in
# the same run):
#
#   1. FetchHeaderText latency against curl -sI   (bench/http_latency.sh)
#   2. FetchToFile of a 256 MiB file against curl and wget on loopback, and
#      against the line rate of a 1 Gbit/s shaped veth link
#   3. Benchrelay's CPU time and peak memory during a 30 s test at 500M,
#      and the highest loss-free UDP rate through the relay against bare iperf
#   4. CaptureOutput and ReadChildLine on 10 MiB of output against cat
#   5. Peak memory of Linecheck and Benchrelay over a whole run
#
#   bench/run_all.sh [BUILD_DIR]        (default: build)
#
# As root, item 2's shaped link and item 3 use two network namespaces of
# this script, lcb-a (198.51.100.10) and lcb-b (198.51.100.11), and item 5
# runs on the loopback of lcb-b; without root the first two are left out
# and item 5 uses the machine's loopback. Traffic stays on loopback and in
# these namespaces.
# Item 5 runs Linecheck, which ends one process named "iperf" by image name
# at its start and end, so it runs last. Everything started here is ended
# and the namespaces and files removed on every way out.
#
# Knobs (environment): LCB_ROUNDS (downloads per client, 5), LCB_REQUESTS
# (latency requests, 200), LCB_TRIAL_SECONDS (UDP search trial, 3),
# LCB_RATE_MAX (highest rate of the UDP search in Mbit/s, 2000), LCB_ONLY
# (the items to run, of "latency fetch relay child memory"; all by default).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${LCB_ROUNDS:-5}
requests=${LCB_REQUESTS:-200}
trial_seconds=${LCB_TRIAL_SECONDS:-3}
rate_max=${LCB_RATE_MAX:-2000}
only=" ${LCB_ONLY:-latency fetch relay child memory} "
rate_step=200         # coarse step of the UDP search, Mbit/s
rate_resolution=2     # the search ends when its bounds are this many percent apart
file_bytes=268435456  # 256 MiB
output_lines=131072   # 80-byte lines: 10 MiB of child output
relay_seconds=30
# The receiving side (iperf, or Benchrelay with its iperf) runs on CPU 1
# with a real-time priority, so that the other work on this shared machine
# cannot preempt it and cause losses that are none of its own; the relay
# and its iperf share that core and priority, the relay's worst case. The
# sender runs on CPU 0 at normal priority (it only blocks, never loses).
sender_cpu=(taskset -c 0)
receiver_cpu=(taskset -c 1 chrt -f 10)
if [ "$(nproc)" -lt 2 ]; then sender_cpu=() receiver_cpu=(chrt -f 10); fi
relay_rate=500M
memory_target_kb=8192

python=/usr/bin/python3
ns_a=lcb-a
ns_b=lcb-b
addr_a=198.51.100.10
addr_b=198.51.100.11

log() { printf '[%s] %s\n' "$(date +%T)" "$*" >&2; }
fail() { log "error: $*"; exit 1; }

for tool in curl wget iperf php "$python"; do
  command -v "$tool" >/dev/null || fail "$tool is needed (scripts/install-deps.sh)"
done
for program in bench/fetch_header_bench bench/fetch_file_bench bench/child_output_bench \
  tests/child_helper controller/Linecheck relay/Benchrelay; do
  [ -x "$build/$program" ] || fail "$build/$program is missing; build the tree first"
done
as_root=0
[ "$(id -u)" = 0 ] && as_root=1

# The work directory's path must not hold the hand-over word (any case),
# or the Linecheck copy would hand over instead of prompting.
work=$(mktemp -d /tmp/lcb-bench.XXXXXX)
pids=()
namespaces_up=0

namespaces_down() {
  local ns
  for ns in $ns_a $ns_b; do
    # Only this script's processes live in these namespaces.
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
}

cleanup() {
  set +e
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  [ "$namespaces_up" = 1 ] && namespaces_down
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# --- helpers ---------------------------------------------------------------

now_ns() { date +%s%N; }

# Nanoseconds that "$@" took; fails when the command fails.
time_ns() {
  local start end
  start=$(now_ns)
  "$@" >/dev/null 2>&1 || return 1
  end=$(now_ns)
  echo $((end - start))
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
calc() { awk "BEGIN { printf \"$1\", $2 }"; }

# Waits until the first line of FILE matches PATTERN (at most 10 s).
wait_for_line() {
  local file=$1 pattern=$2
  for _ in $(seq 200); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# Starts "$@" in the background with output to FILE; remembers its pid.
start_bg() {
  local out=$1
  shift
  "$@" </dev/null >"$out" 2>&1 &
  pids+=($!)
  last_pid=$!
}

# The table: item, measured, reference, ratio, target, verdict.
rows=()
row() { rows+=("$(printf '%s\t' "$@")"); }
verdict() {  # RATIO OP LIMIT
  awk -v r="$1" -v l="$3" -v op="$2" 'BEGIN {
    ok = (op == "<=") ? r <= l : (op == ">=") ? r >= l : (op == "<") ? r < l : 0
    print ok ? "met" : "NOT MET" }'
}

namespaces_up() {
  namespaces_down
  ip netns add $ns_a
  ip netns add $ns_b
  namespaces_up=1
  ip -n $ns_a link set lo up
  ip -n $ns_b link set lo up
  ip link add lcb-a0 netns $ns_a type veth peer name lcb-b0 netns $ns_b
  ip -n $ns_a addr add $addr_a/24 dev lcb-a0
  ip -n $ns_b addr add $addr_b/24 dev lcb-b0
  ip -n $ns_a link set lcb-a0 up
  ip -n $ns_b link set lcb-b0 up
}

# --- 1. FetchHeaderText latency ----------------------------------------------

bench_latency() {
  log "FetchHeaderText latency against curl -sI ($requests requests, best of 3 rounds)"
  local out ours curl ratio
  out=$(bash "$root/bench/http_latency.sh" "$build" "$requests")
  ours=$(printf '%s\n' "$out" | awk -F'  +' '/^fetch_header_bench, one process per request/ { print $NF }')
  curl=$(printf '%s\n' "$out" | awk -F'  +' '/^curl -sI, one process per request/ { print $NF }')
  [ -n "$ours" ] && [ -n "$curl" ] || fail "http_latency.sh gave no figures: $out"
  ratio=$(calc %.2f "$ours / $curl")
  row "FetchHeaderText latency, one process per request" "$ours ms" "curl -sI $curl ms" \
    "$ratio" "<= 1.20" "$(verdict "$ratio" '<=' 1.2)"
  local inside start
  inside=$(printf '%s\n' "$out" | awk -F'  +' '/^fetch_header_bench, all in one process/ { print $NF }')
  start=$(printf '%s\n' "$out" | awk -F'  +' '/^process start alone/ { print $NF }')
  row "  the same, all requests in one process" "$inside ms" "process start $start ms" "-" "-" "-"
}

# --- 2. FetchToFile throughput -----------------------------------------------

# One download per client and round, the clients in turn (a different one
# first each round); median MB/s per client into fetch_mbps_*.
download_rounds() {  # URL NETNS-PREFIX...
  local url=$1
  shift
  local prefix=("$@") ours=() curls=() wgets=() round ns client
  local clients=(ours curl wget)
  for round in $(seq "$rounds"); do
    for i in 0 1 2; do
      client=${clients[$(((i + round) % 3))]}
      case $client in
        ours) ns=$(time_ns "${prefix[@]}" "$build/bench/fetch_file_bench" "$url" /dev/null) ||
          fail "fetch_file_bench failed on $url" ;;
        curl) ns=$(time_ns "${prefix[@]}" curl -sf -o /dev/null "$url") || fail "curl failed on $url" ;;
        wget) ns=$(time_ns "${prefix[@]}" wget -q -O /dev/null "$url") || fail "wget failed on $url" ;;
      esac
      local mbps
      mbps=$(calc %.1f "$file_bytes / ($ns / 1e9) / 1e6")
      case $client in
        ours) ours+=("$mbps") ;;
        curl) curls+=("$mbps") ;;
        wget) wgets+=("$mbps") ;;
      esac
    done
  done
  fetch_mbps_ours=$(median "${ours[@]}")
  fetch_mbps_curl=$(median "${curls[@]}")
  fetch_mbps_wget=$(median "${wgets[@]}")
  log "  MB/s per round: FetchToFile ${ours[*]}; curl ${curls[*]}; wget ${wgets[*]}"
}

bench_fetch() {
  log "FetchToFile of a 256 MiB file ($rounds downloads per client, median)"
  head -c "$file_bytes" /dev/urandom >"$work/file.bin"

  start_bg "$work/file-server.out" "$python" "$root/bench/file_server.py" "$work/file.bin" \
    --host 127.0.0.1 --port 0
  wait_for_line "$work/file-server.out" '^listening on ' || fail "file server did not start"
  local url ratio
  url="http://$(sed -n 's/^listening on //p' "$work/file-server.out")/file.bin"

  # The bench program must fetch the right bytes before its speed counts.
  "$build/bench/fetch_file_bench" "$url" "$work/fetched.bin" >/dev/null
  cmp -s "$work/file.bin" "$work/fetched.bin" || fail "FetchToFile did not fetch the file unchanged"
  rm -f "$work/fetched.bin"

  download_rounds "$url"
  ratio=$(calc %.2f "$fetch_mbps_ours / $fetch_mbps_curl")
  row "FetchToFile 256 MiB, loopback, vs curl" "$fetch_mbps_ours MB/s" "curl $fetch_mbps_curl MB/s" \
    "$ratio" ">= 0.50" "$(verdict "$ratio" '>=' 0.5)"
  ratio=$(calc %.2f "$fetch_mbps_ours / $fetch_mbps_wget")
  row "FetchToFile 256 MiB, loopback, vs wget" "$fetch_mbps_ours MB/s" "wget $fetch_mbps_wget MB/s" \
    "$ratio" "-" "-"

  [ "$as_root" = 1 ] || {
    row "FetchToFile 256 MiB, 1 Gbit/s link" "skipped: needs root" "" "" ">= 0.97" "-"
    return
  }
  # The link: tbf at 1 Gbit/s on the sender's egress. tbf counts whole
  # frames (Ethernet header included), so the most a TCP stream carries is
  # 1448 payload bytes per 1514-byte frame: that is the line rate a
  # download can reach. Server and clients run with a real-time priority
  # here, so that the line and not the other work on this shared machine
  # sets the pace (they wait for the line most of the time).
  ip netns exec $ns_a tc qdisc add dev lcb-a0 root tbf rate 1gbit burst 256kb latency 20ms
  start_bg "$work/file-server-a.out" ip netns exec $ns_a chrt -f 10 "$python" "$root/bench/file_server.py" \
    "$work/file.bin" --host $addr_a --port 0
  wait_for_line "$work/file-server-a.out" '^listening on ' || fail "file server in $ns_a did not start"
  url="http://$(sed -n 's/^listening on //p' "$work/file-server-a.out")/file.bin"
  local line_mbps
  line_mbps=$(calc %.2f "1e9 / 8 * 1448 / 1514 / 1e6")
  download_rounds "$url" ip netns exec $ns_b chrt -f 10
  ip netns exec $ns_a tc qdisc del dev lcb-a0 root
  kill "$last_pid" 2>/dev/null || true

  ratio=$(calc %.3f "$fetch_mbps_ours / $line_mbps")
  row "FetchToFile 256 MiB, 1 Gbit/s shaped link" "$fetch_mbps_ours MB/s" "line $line_mbps MB/s" \
    "$ratio" ">= 0.97" "$(verdict "$ratio" '>=' 0.97)"
  row "  curl on the same link" "$fetch_mbps_curl MB/s" "line $line_mbps MB/s" \
    "$(calc %.3f "$fetch_mbps_curl / $line_mbps")" "-" "-"
  row "  wget on the same link" "$fetch_mbps_wget MB/s" "line $line_mbps MB/s" \
    "$(calc %.3f "$fetch_mbps_wget / $line_mbps")" "-" "-"
  row "  FetchToFile vs curl on the same link" "$fetch_mbps_ours MB/s" "curl $fetch_mbps_curl MB/s" \
    "$(calc %.3f "$fetch_mbps_ours / $fetch_mbps_curl")" "-" "-"
  rm -f "$work/file.bin"
}

# --- 3. The relay ------------------------------------------------------------

# The relay's directory: Benchrelay, the real iperf beside it (found there
# first) and its settings, uploads going to a results server in lcb-a.
# The sender is the same iperf under another file name, so that programs
# which end "iperf" by image name (other test runs on this machine) cannot
# take it down mid-trial; a receiver taken down is detected and repeated.
relay_setup() {
  mkdir -p "$work/relay" "$work/relay-run" "$work/relay-temp" "$work/uploads" "$work/sender"
  cp "$build/relay/Benchrelay" "$work/relay/Benchrelay"
  cp "$(command -v iperf)" "$work/relay/iperf"
  cp "$(command -v iperf)" "$work/sender/iperf-sender"
  start_bg "$work/results-server.out" ip netns exec $ns_a bash "$root/tools/results_server/run.sh" \
    "$addr_a:0" "$work/uploads"
  wait_for_line "$work/results-server.out" '^serving ' || fail "results server did not start"
  local port
  port=$(head -n 1 "$work/results-server.out")
  printf 'results_url=http://%s:%s/raruzadizuvavavir.php\n' "$addr_a" "$port" \
    >"$work/relay/linecheck.ini"
}

# How many uploads the results service has stored in its data directory.
stored_uploads() {
  "$python" -c 'import os, sqlite3, sys
path = os.path.join(sys.argv[1], "results.sqlite")
try:
    print(sqlite3.connect(path).execute("SELECT COUNT(*) FROM tests").fetchone()[0])
except sqlite3.Error:
    print(0)' "$1"
}

udp_port_open() { ip netns exec $ns_b ss -Hlun 'sport = :5001' | grep -q .; }

# Starts the receiver in lcb-b: "relay" (Benchrelay with its iperf) or
# "bare" (the same iperf with the same parameters). Sets receiver_pid (the
# process to watch), iperf_pid (the iperf server) and receiver_out.
start_receiver() {
  local mode=$1
  receiver_out="$work/receiver-$mode.out"
  if [ "$mode" = relay ]; then
    start_bg "$receiver_out" ip netns exec $ns_b "${receiver_cpu[@]}" env TEMP="$work/relay-temp" \
      bash -c 'cd "$1" && exec "$2"' _ "$work/relay-run" "$work/relay/Benchrelay"
  else
    start_bg "$receiver_out" ip netns exec $ns_b "${receiver_cpu[@]}" "$work/relay/iperf" -sui1 -w10M
  fi
  receiver_pid=$last_pid
  iperf_pid=
  for _ in $(seq 200); do
    if [ "$mode" = relay ]; then
      iperf_pid=$(ps -o pid=,comm= --ppid "$receiver_pid" | awk '$2 == "iperf" { print $1; exit }')
    else
      iperf_pid=$receiver_pid
    fi
    [ -n "$iperf_pid" ] && udp_port_open && return 0
    sleep 0.05
  done
  return 1
}

# Signals the receiving iperf. The relay's iperf is the relay's child, not
# this script's: its id is used only while it still runs the iperf copy.
signal_iperf() {  # SIGNAL
  if [ -n "$iperf_pid" ] && [ "$(readlink "/proc/$iperf_pid/exe" 2>/dev/null)" = "$work/relay/iperf" ]; then
    kill "-$1" "$iperf_pid" 2>/dev/null || true
  fi
}

# Ends the receiver: iperf first, so the relay sees the end of its output
# and leaves by itself. An iperf that hangs ignores SIGTERM; it is killed.
stop_receiver() {
  signal_iperf TERM
  for _ in $(seq 100); do
    kill -0 "$receiver_pid" 2>/dev/null || break
    sleep 0.05
  done
  signal_iperf KILL
  kill -9 "$receiver_pid" 2>/dev/null || true
  wait "$receiver_pid" 2>/dev/null || true
  for _ in $(seq 100); do udp_port_open || return 0; sleep 0.05; done
  fail "UDP port 5001 in $ns_b stays taken"
}

alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }

# The "Server Report" of an iperf client's output: "LOST TOTAL MBITS".
server_report() {
  awk '/Server Report:/ { found = 1; next }
       found && / sec / {
         if (match($0, /[0-9]+\/ *[0-9]+ /)) {
           split(substr($0, RSTART, RLENGTH), lt, "/"); lost = lt[1] + 0; total = lt[2] + 0
         }
         if (match($0, /[0-9.]+ [KMG]bits\/sec/)) {
           split(substr($0, RSTART, RLENGTH), bw, " "); v = bw[1]
           if (bw[2] ~ /^G/) v *= 1000; if (bw[2] ~ /^K/) v /= 1000
         }
         if (total > 0) printf "%d %d %.1f\n", lost, total, v
         exit }'
}

# One UDP trial through a fresh receiver (Debian's iperf 2.1.8 server may
# crash or hang when a client follows right after another, so each trial
# has its own). Sets trial_lost, trial_total, trial_mbps; fails when the
# trial was disturbed.
udp_trial() {  # MODE RATE_MBIT SECONDS
  local mode=$1 rate=$2 seconds=$3 out report
  trial_trouble=
  start_receiver "$mode" || {
    trial_trouble="the receiver did not start"
    stop_receiver
    return 1
  }
  out=$(ip netns exec $ns_a "${sender_cpu[@]}" "$work/sender/iperf-sender" -c $addr_b -u -b "$rate" -t "$seconds" 2>&1) || true
  if ! alive "$iperf_pid"; then
    trial_trouble="the receiving iperf was gone at the end"
    stop_receiver
    return 1
  fi
  sleep 0.3  # the relay's last line and its upload
  stop_receiver
  report=$(printf '%s\n' "$out" | server_report)
  if [ -z "$report" ]; then
    trial_trouble="the sender got no server report"
    return 1
  fi
  read -r trial_lost trial_total trial_mbps <<<"$report"
}

# A trial repeated until it ran undisturbed. Other test runs on this
# machine end processes named "iperf" (the receiver has to bear that name);
# while such a run goes on, trials are disturbed one after another, so the
# waits between attempts grow and the attempts last several minutes.
disturbance_attempts=30
udp_trial_retrying() {
  local attempt
  for attempt in $(seq "$disturbance_attempts"); do
    udp_trial "$@" && return 0
    log "  $1 at $2: disturbed ($trial_trouble), repeating"
    sleep $((attempt < 10 ? attempt : 10))
  done
  fail "UDP trial $1 at $2 disturbed $disturbance_attempts times"
}

# Whether the receiver takes a rate without loss: 0 when two of at most
# three trials lose nothing, 1 when two lose datagrams, 2 when the sender
# could not deliver the rate (a loss-free trial that received less than 97%
# of it does not count; three of them end the search there). One stray
# loss or one lucky trial does not decide. best_clean_mbps[MODE] keeps the
# highest rate received in any loss-free trial of that search.
declare -A best_clean_mbps
loss_free() {  # MODE RATE_MBIT
  local kind=${1%2} rate=$2 clean=0 lossy=0 short=0
  while [ $((clean + lossy + short)) -lt 6 ]; do
    udp_trial_retrying "$kind" "${rate}000000" "$trial_seconds"
    log "  $1 ${rate}M: lost $trial_lost/$trial_total, received $trial_mbps Mbit/s"
    if [ "$trial_lost" != 0 ]; then
      lossy=$((lossy + 1))
    elif awk -v m="$trial_mbps" -v r="$rate" 'BEGIN { exit !(m < 0.97 * r) }'; then
      short=$((short + 1))
    else
      clean=$((clean + 1))
    fi
    if [ "$trial_lost" = 0 ] &&
      awk -v a="$trial_mbps" -v b="${best_clean_mbps[$1]:-0}" 'BEGIN { exit !(a > b) }'; then
      best_clean_mbps[$1]=$trial_mbps
    fi
    [ "$clean" -ge 2 ] && return 0
    [ "$lossy" -ge 2 ] && return 1
    [ "$short" -ge 3 ] && return 2
  done
  [ "$clean" -gt "$lossy" ] && return 0
  return 1
}

bench_relay_cost() {
  log "Benchrelay during a ${relay_seconds} s test at -b $relay_rate"
  local attempt out= report= ticks relay_cpu= iperf_cpu= hwm=
  ticks=$(getconf CLK_TCK)
  for attempt in $(seq "$disturbance_attempts"); do
    [ "$attempt" = 1 ] || sleep $((attempt < 10 ? attempt : 10))
    start_receiver relay || { stop_receiver; continue; }
    local uploads_before
    uploads_before=$(stored_uploads "$work/uploads")
    out=$(ip netns exec $ns_a "${sender_cpu[@]}" "$work/sender/iperf-sender" -c $addr_b -u -b $relay_rate \
      -t $relay_seconds 2>&1) || true
    # The final summary line makes the relay upload its log; its cost counts.
    for _ in $(seq 100); do
      [ "$(stored_uploads "$work/uploads")" -gt "$uploads_before" ] && break
      sleep 0.05
    done
    if alive "$iperf_pid" && alive "$receiver_pid"; then
      # utime + stime: fields 14 and 15 of stat, counted after the name.
      relay_cpu=$(sed 's/.*) //' "/proc/$receiver_pid/stat" | awk -v t="$ticks" '{ printf "%.2f", ($12 + $13) / t }')
      iperf_cpu=$(sed 's/.*) //' "/proc/$iperf_pid/stat" | awk -v t="$ticks" '{ printf "%.2f", ($12 + $13) / t }')
      hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$receiver_pid/status")
      stop_receiver
      report=$(printf '%s\n' "$out" | server_report)
      [ -n "$report" ] && break
    else
      stop_receiver
    fi
    log "  disturbed (iperf gone or no report), repeating"
    report=
  done
  [ -n "$report" ] || fail "the relay test was disturbed $disturbance_attempts times"
  read -r trial_lost trial_total trial_mbps <<<"$report"
  log "  received $trial_mbps Mbit/s, lost $trial_lost/$trial_total; Benchrelay ${relay_cpu} s CPU," \
    "iperf ${iperf_cpu} s CPU, Benchrelay VmHWM $hwm kB"
  local cpu_ratio
  cpu_ratio=$(calc %.4f "$relay_cpu / ($iperf_cpu > 0 ? $iperf_cpu : 1)")
  row "Benchrelay CPU, ${relay_seconds} s at $trial_mbps Mbit/s" "$relay_cpu s" \
    "iperf server $iperf_cpu s" "$cpu_ratio" "-" "-"
  row "  Benchrelay CPU per second of test" "$(calc %.2f "$relay_cpu / $relay_seconds * 100") %" \
    "one core" "$(calc %.4f "$relay_cpu / $relay_seconds")" "-" "-"
  row "Benchrelay peak memory, ${relay_seconds} s test" "$(calc %.1f "$hwm / 1024") MiB" \
    "target 8 MiB" "$(calc %.2f "$hwm / $memory_target_kb")" "< 1.00" \
    "$(verdict "$(calc %.4f "$hwm / $memory_target_kb")" '<' 1)"
}

# The highest loss-free rate for each receiver: coarse steps upwards until
# a loss, then halving the gap between the highest loss-free rate and the
# lowest lossy one until they are rate_resolution percent apart; a rate the
# sender cannot deliver ends the search too. The searches advance in turn,
# so they see the same machine: the relay, bare iperf, and bare iperf once
# more, whose difference from the first is the search's own spread here.
bench_relay_rate() {
  log "Highest loss-free UDP rate, relay against bare iperf (${trial_seconds} s trials)"
  declare -A low high next done limit
  local modes=(bare relay bare2) mode rate turn=0 order status
  for mode in "${modes[@]}"; do
    low[$mode]=0 high[$mode]=0 next[$mode]=$rate_step done[$mode]=0 limit[$mode]=0
    best_clean_mbps[$mode]=0
  done
  while [ "${done[bare]}${done[relay]}${done[bare2]}" != 111 ]; do
    # A different search goes first each turn.
    order=("${modes[@]:$((turn % 3))}" "${modes[@]:0:$((turn % 3))}")
    turn=$((turn + 1))
    for mode in "${order[@]}"; do
      [ "${done[$mode]}" = 0 ] || continue
      rate=${next[$mode]}
      status=0
      loss_free "$mode" "$rate" || status=$?
      case $status in
        0) low[$mode]=$rate ;;
        1) high[$mode]=$rate ;;
        2) limit[$mode]=$rate done[$mode]=1 ;;
      esac
      [ "${done[$mode]}" = 0 ] || continue
      if [ "${high[$mode]}" = 0 ]; then
        next[$mode]=$((rate + rate_step))
        [ "${next[$mode]}" -le "$rate_max" ] || done[$mode]=1
      elif [ $(((high[$mode] - low[$mode]) * 100)) -le $((low[$mode] * rate_resolution)) ] ||
        [ $((high[$mode] - low[$mode])) -le 10 ]; then
        done[$mode]=1
      else
        next[$mode]=$(((low[$mode] + high[$mode]) / 2))
      fi
    done
  done
  local note=() ratio spread verdict_text
  for mode in "${modes[@]}"; do
    if [ "${high[$mode]}" != 0 ]; then
      note+=("${low[$mode]}M (loss at ${high[$mode]}M)")
    elif [ "${limit[$mode]}" != 0 ]; then
      note+=("${low[$mode]}M (sender short at ${limit[$mode]}M)")
    else
      note+=("${low[$mode]}M (no loss up to it)")
    fi
  done
  log "  bare: ${note[0]}, relay: ${note[1]}, bare again: ${note[2]}"
  ratio=$(calc %.3f "${low[relay]} / (${low[bare]} > 0 ? ${low[bare]} : 1)")
  spread=$(calc %.3f "${low[bare2]} / (${low[bare]} > 0 ? ${low[bare]} : 1)")
  verdict_text=$(awk -v r="$ratio" -v s="$spread" 'BEGIN {
    d = r - 1; if (d < 0) d = -d; n = s - 1; if (n < 0) n = -n
    if (d <= 0.02) print "met"
    else if (d <= n) print "not resolved (bare vs bare " sprintf("%.3f", s) ")"
    else print "NOT MET" }')
  # Neither receiver lost anything before the sender ran out: both take
  # every rate this machine can send, and the bounds are the sender's.
  if [ "${high[bare]}" = 0 ] && [ "${high[relay]}" = 0 ]; then
    if [ "${limit[bare]}" = 0 ] && [ "${limit[relay]}" = 0 ]; then
      verdict_text="no loss in either up to ${rate_max}M"
    else
      verdict_text="no loss in either up to the sender's limit"
    fi
  fi
  row "Highest loss-free UDP rate (-b), relay vs bare" "${note[1]}" "bare ${note[0]}" "$ratio" \
    "0.98-1.02" "$verdict_text"
  row "  bare iperf again vs bare (the search's spread)" "${note[2]}" "bare ${note[0]}" "$spread" "-" "-"
  local relay_mbps=${best_clean_mbps[relay]} bare_mbps=${best_clean_mbps[bare]}
  row "  highest rate received in a loss-free trial" "$relay_mbps Mbit/s" "bare $bare_mbps Mbit/s" \
    "$(calc %.3f "$relay_mbps / ($bare_mbps > 0 ? $bare_mbps : 1)")" "-" "-"
  row "  the same, bare iperf again vs bare" "${best_clean_mbps[bare2]} Mbit/s" "bare $bare_mbps Mbit/s" \
    "$(calc %.3f "${best_clean_mbps[bare2]} / ($bare_mbps > 0 ? $bare_mbps : 1)")" "-" "-"
}

# --- 4. Child output ---------------------------------------------------------

bench_child_output() {
  log "CaptureOutput and ReadChildLine on 10 MiB of output against cat"
  # An iperf-like report line of 79 characters and its LF; \s is a space.
  local text='[\s\s1]\s0.0000-1.0000\ssec\s\s12.5\sMBytes\s\s\s105\sMbits/sec\s\s\s0.001\sms\s\s\s\s\s0/8921\s(0%)'
  local helper="$build/tests/child_helper" argument bytes out
  argument="repeat:$output_lines:$text"
  bytes=$("$helper" "$argument" | wc -c)
  [ "$bytes" = $((output_lines * 80)) ] || fail "child_helper printed $bytes bytes"
  out=$("$build/bench/child_output_bench" "$helper" "$argument" "$bytes" 5)
  # The same producer through a pipe into cat, timed the same way.
  local best= ns
  for _ in 1 2 3 4 5; do
    ns=$(time_ns bash -c '"$1" "$2" | cat >/dev/null' _ "$helper" "$argument")
    if [ -z "$best" ] || [ "$ns" -lt "$best" ]; then best=$ns; fi
  done
  local cat_mbps capture read_lines
  cat_mbps=$(calc %.1f "$bytes / ($best / 1e9) / 1e6")
  capture=$(printf '%s\n' "$out" | awk '$1 == "capture_output" { print $NF }')
  read_lines=$(printf '%s\n' "$out" | awk '$1 == "read_child_line" { print $NF }')
  row "CaptureOutput, 10 MiB of 80-byte lines" "$capture MB/s" "cat $cat_mbps MB/s" \
    "$(calc %.3f "$capture / $cat_mbps")" "-" "-"
  row "ReadChildLine loop, 10 MiB of 80-byte lines" "$read_lines MB/s" "cat $cat_mbps MB/s" \
    "$(calc %.3f "$read_lines / $cat_mbps")" "-" "-"
}

# --- 5. A whole run's memory -------------------------------------------------

# Linecheck 5 against the reference test server, with the results server
# beside it, all on the loopback of lcb-b (as root), so UDP port 5001 of
# the machine itself stays free for others. N is answered after 12 s.
bench_whole_run() {
  log "Peak memory of Linecheck and Benchrelay over a whole run (Linecheck 5)"
  local run="$work/run" prefix=()
  [ "$as_root" = 1 ] && prefix=(ip netns exec $ns_b)
  mkdir -p "$run/bin" "$run/work" "$run/temp" "$run/uploads"
  cp "$build/controller/Linecheck" "$run/bin/lc-bench"
  cp "$build/relay/Benchrelay" "$run/bin/Benchrelay"

  start_bg "$run/test-server.out" "${prefix[@]}" "$python" "$root/tools/test_server.py" \
    --host 127.0.0.1 --port 0 --log "$run/requests.log"
  local test_server=$last_pid
  start_bg "$run/results-server.out" "${prefix[@]}" bash "$root/tools/results_server/run.sh" \
    127.0.0.1:0 "$run/uploads"
  local results_server=$last_pid
  wait_for_line "$run/test-server.out" '^listening on ' || fail "test server did not start"
  wait_for_line "$run/results-server.out" '^serving ' || fail "results server did not start"
  sleep 0.3
  printf 'test_server_url=http://127.0.0.1:%s\nresults_url=http://127.0.0.1:%s/raruzadizuvavavir.php\n' \
    "$(sed -n 's/^listening on [0-9.]*:\([0-9]*\).*/\1/p' "$run/test-server.out")" \
    "$(head -n 1 "$run/results-server.out")" >"$run/bin/linecheck.ini"

  "$python" "$root/bench/peak_memory.py" --timeout 60 "$run/bin/lc-bench" "$run/bin/Benchrelay" \
    >"$run/peak.out" 2>&1 &
  local sampler=$!
  pids+=($sampler)
  wait_for_line "$run/peak.out" '^ready' || fail "memory sampler did not start"
  (cd "$run/work" && (sleep 12; printf N) | "${prefix[@]}" env TEMP="$run/temp" \
    "$run/bin/lc-bench" 5 >"$run/linecheck.out" 2>&1) || true
  wait "$sampler" || true
  kill "$test_server" "$results_server" 2>/dev/null || true

  grep -q 'Test Stop' "$run/linecheck.out" || {
    tail -n 20 "$run/linecheck.out" >&2
    fail "the Linecheck run did not reach Test Stop"
  }
  local uploads
  uploads=$(stored_uploads "$run/uploads")
  local lc_kb relay_kb
  lc_kb=$(awk -v p="$run/bin/lc-bench" '$1 == p { print $3 }' "$run/peak.out")
  relay_kb=$(awk -v p="$run/bin/Benchrelay" '$1 == p { print $3 }' "$run/peak.out")
  log "  $(grep -v '^ready' "$run/peak.out" | tr '\n' ';') uploads stored: $uploads"
  [ "${lc_kb:-0}" -gt 0 ] && [ "${relay_kb:-0}" -gt 0 ] || fail "no memory samples: $(cat "$run/peak.out")"
  local r
  r=$(calc %.3f "$lc_kb / $memory_target_kb")
  row "Linecheck peak memory, whole run" "$(calc %.2f "$lc_kb / 1024") MiB" "target 8 MiB" \
    "$(calc %.2f "$r")" "< 1.00" "$(verdict "$r" '<' 1)"
  r=$(calc %.3f "$relay_kb / $memory_target_kb")
  row "Benchrelay peak memory, whole run" "$(calc %.2f "$relay_kb / 1024") MiB" "target 8 MiB" \
    "$(calc %.2f "$r")" "< 1.00" "$(verdict "$r" '<' 1)"
}

# --- the run -----------------------------------------------------------------

started=$(date '+%Y-%m-%d %H:%M %Z')

wanted() { [[ $only == *" $1 "* ]]; }
if wanted relay || wanted fetch || wanted memory; then
  [ "$as_root" = 1 ] && namespaces_up
fi
wanted latency && bench_latency
wanted fetch && bench_fetch
if wanted relay; then
  if [ "$as_root" = 1 ]; then
    relay_setup
    bench_relay_cost
    bench_relay_rate
  else
    row "Benchrelay cost and loss-free rate" "skipped: needs root" "" "" "-" "-"
  fi
fi
wanted child && bench_child_output
wanted memory && bench_whole_run

printf '\nLinecheck benchmarks, %s\n' "$started"
printf '%s, %s cores, %s RAM, %s\n\n' \
  "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)" "$(nproc)" \
  "$(free -h | awk '/^Mem:/ { print $2 }')" \
  "$(. /etc/os-release && echo "$PRETTY_NAME")"
{
  printf 'item\tmeasured\treference (same run)\tratio\ttarget\tverdict\t\n'
  printf '%s\n' "${rows[@]}"
} | column -t -s $'\t'
