#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for
# SECONDS (default 300), as many at once as there are build jobs
# (LINECHECK_BUILD_JOBS, by default the number of cores), each starting
# from its seed corpus in fuzz/corpus/<target>/. Prints a table of runs, executions per second,
# coverage and the outcome of each.
#
#   fuzz/fuzz.sh [SECONDS [TARGET...]]    # TARGETs: only these
#
# Exits non-zero when any target found a crash (sanitizer report or failed
# check), a hang (one input running longer than 30 s, or the fuzzer not
# ending), a leak or an out-of-memory. New corpus entries and findings stay
# in build-fuzz/fuzz-work/ and build-fuzz/fuzz-findings/; the seeds in the
# tree are not changed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-300}
shift $(($# > 0 ? 1 : 0))
only=("$@")
build=${LINECHECK_FUZZ_BUILD:-$root/build-fuzz}
jobs=${LINECHECK_BUILD_JOBS:-$(nproc)}

# target and the longest input it is given: the probe text keeps 1023
# bytes; answers run past two 2048-byte receives.
targets=(
  "http_fetch_fuzz 8192"
  "http_answer_fuzz 8192"
  "header_walk_fuzz 1023"
  "numeric_value_fuzz 512"
  "report_line_fuzz 512"
  "command_line_fuzz 1024"
  "test_server_request_fuzz 9216"
)

if [ ${#only[@]} -gt 0 ]; then
  chosen=()
  for entry in "${targets[@]}"; do
    for name in "${only[@]}"; do [ "${entry%% *}" = "$name" ] && chosen+=("$entry"); done
  done
  [ ${#chosen[@]} -eq ${#only[@]} ] || { echo "unknown target among: ${only[*]}" >&2; exit 2; }
  targets=("${chosen[@]}")
fi

command -v clang++ >/dev/null || { echo "clang++ is needed (scripts/install-deps.sh)" >&2; exit 1; }
names=()
for entry in "${targets[@]}"; do names+=("${entry%% *}"); done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLINECHECK_FUZZ=ON -DLINECHECK_COMPILER_CACHE=ON -DLINECHECK_FAST_LINK=ON >/dev/null
cmake --build "$build" -j"$jobs" --target "${names[@]}"

mkdir -p "$build/fuzz-logs"

# fuzz_one NAME MAX_LEN: runs one target, leaves its table row in
# fuzz-logs/NAME.row; non-zero when it found something.
fuzz_one() {
  local name=$1 max_len=$2 exe work findings log status=0
  exe=$(find "$build" -name "$name" -type f -perm -u+x -print -quit)
  work=$build/fuzz-work/$name
  findings=$build/fuzz-findings/$name
  log=$build/fuzz-logs/$name.log
  mkdir -p "$work" "$findings"
  echo "== $name for ${seconds}s (log: $log)"

  # The outer limit catches a fuzzer that hangs outside any one input.
  timeout --kill-after=30 $((seconds + 120)) \
    "$exe" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -max_len="$max_len" \
    -print_final_stats=1 -artifact_prefix="$findings/" \
    "$work" "$root/fuzz/corpus/$name" >"$log" 2>&1 || status=$?

  stat() { sed -n "s/^stat::$1: *//p" "$log" | tail -n1; }
  local runs rate rss cov corpus result
  runs=$(stat number_of_executed_units)
  rate=$(stat average_exec_per_sec)
  rss=$(stat peak_rss_mb)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n1 | cut -d' ' -f2 || true)
  corpus=$(grep -o 'corp: [0-9]*' "$log" | tail -n1 | cut -d' ' -f2 || true)

  if [ "$status" -eq 0 ]; then
    result=ok
  elif [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    result="hang (fuzzer did not end)"
  elif grep -q 'ERROR: libFuzzer: timeout' "$log"; then
    result=hang
  elif grep -q 'ERROR: LeakSanitizer' "$log"; then
    result=leak
  elif grep -q 'out-of-memory' "$log"; then
    result=out-of-memory
  else
    result=crash
  fi
  printf '%-20s %8s %10s %9s %6s %7s %8s  %s\n' "$name" "$seconds" "${runs:--}" \
    "${rate:--}" "${cov:--}" "${corpus:--}" "${rss:--}" "$result" >"$build/fuzz-logs/$name.row"
  if [ "$result" != ok ]; then
    echo "!! $name: $result; findings in $findings/" >&2
    grep -m5 -E 'ERROR:|runtime error|_fuzz: ' "$log" >&2 || true
    return 1
  fi
}

failed=0
running=0
for entry in "${targets[@]}"; do
  read -r name max_len <<<"$entry"
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz_one "$name" "$max_len" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done

echo
printf '%-20s %8s %10s %9s %6s %7s %8s  %s\n' target seconds runs execs/s cov corpus rss_mb result
for name in "${names[@]}"; do cat "$build/fuzz-logs/$name.row"; done
exit $failed
