#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds both targets and the bundles a
# customer downloads, and runs every test: the format and shell checks,
# the native suite (its end-to-end tests run the Windows bundle under Wine), the
# bundle's reproducibility, the Windows build's own tests under Wine,
# the whole native suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and a short run of every fuzz target. Prints
# the time of each stage, the ten slowest tests and the last lines of each
# failed test at the end.
#
# A failed set-up or build stops the run, its error last on screen; INT or
# TERM ends every stage that runs (each in a process group of its own) and
# removes the run's files.
set -euo pipefail
cd "$(dirname "$0")/.."

export LINECHECK_BUILD_JOBS=${LINECHECK_BUILD_JOBS:-$(nproc)}
# Tests mostly wait (for programs, peers and time-outs) and each runs in a
# world of its own, so more of them run at once than there are cores.
export LINECHECK_TEST_JOBS=${LINECHECK_TEST_JOBS:-$((3 * $(nproc)))}
export LINECHECK_DEPS_READY=1
# The Wine settings (the prefix of this checkout, prepared once for every
# Windows test).
# From wine-settings.sh: WINEPREFIX, WINEDEBUG and WINEDLLOVERRIDES, exported.
. scripts/wine-settings.sh

status=0
report=()
# This run's own files (the stages' logs), gone when it ends however it ends.
work=$(mktemp -d "${TMPDIR:-/tmp}/linecheck-test.XXXXXX")
# The process groups of the stages that run now: each stage runs in a group
# of its own, so that INT or TERM ends it with everything it started.
running=()

# start_group COMMAND...: starts COMMAND in a session (and so a process
# group) of its own, with no input and no terminal to stop it; its number
# (the group's too) goes into group.
start_group() {
  setsid "$@" </dev/null &
  group=$!
  running+=("$group")
}
# wait_group GROUP: waits for it; fails as it failed.
wait_group() {
  local rc=0 kept=() pid
  wait "$1" || rc=$?
  for pid in "${running[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  running=("${kept[@]}")
  return "$rc"
}
# end_running: TERM to every stage's group that still runs, KILL to what
# is left of them after 10 s, then waits for them.
end_running() {
  local pid left
  for pid in "${running[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  for _ in $(seq 100); do
    left=0
    # A stage that has ended is a zombie until it is waited for.
    for pid in "${running[@]}"; do
      [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null || echo Z)" = Z ] || left=1
    done
    [ "$left" = 1 ] || break
    sleep 0.1
  done
  for pid in "${running[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
  for pid in "${running[@]}"; do wait "$pid" 2>/dev/null || true; done
  running=()
}
on_signal() {
  trap - INT TERM
  echo "== stopped: ending the stages that run" >&2
  end_running
  rm -rf "$work"
  exit "$1"
}
trap 'on_signal 130' INT
trap 'on_signal 143' TERM
trap 'rm -rf "$work"' EXIT

# stage NAME COMMAND...: runs one stage (its output shown and kept in
# $work/last.log), notes its time and outcome in outcome.
stage() {
  local name=$1 started=$SECONDS
  shift
  echo "== $name"
  outcome=passed
  start_group bash -c 'set -o pipefail; "$@" 2>&1 | tee "$0"' "$work/last.log" "$@"
  wait_group "$group" || { outcome=FAILED; status=1; }
  report+=("$(printf '%-44s %5d s  %s' "$name" $((SECONDS - started)) "$outcome")")
}

# build_stage NAME COMMAND...: a stage the later ones need. When it fails,
# the stages alongside end and the run stops with its error last on screen.
build_stage() {
  stage "$@"
  [ "$outcome" = FAILED ] || return 0
  end_running
  echo "== time of each stage"
  printf '%s\n' "${report[@]}"
  echo "== $1 FAILED: the later stages did not run; its last lines:"
  tail -n 40 "$work/last.log"
  exit 1
}

# stage_alongside NAME COMMAND...: a stage that runs while the stages after
# it run, until finish_alongside; its output is shown when it has ended.
alongside=()
stage_alongside() {
  local log
  log="$work/alongside.${#alongside[@]}"
  # The stage's time line goes to $0 (LOG.time), its output to LOG.
  start_group bash -c 'started=$SECONDS outcome=passed
    "${@:2}" || outcome=FAILED
    printf "%-44s %5d s  %s\n" "$1 (alongside)" $((SECONDS - started)) "$outcome" >"$0"
    [ "$outcome" = passed ]' "$log.time" "$@" >"$log" 2>&1
  alongside+=("$group:$log")
}
finish_alongside() {
  local entry log
  for entry in "${alongside[@]}"; do
    log=${entry#*:}
    wait_group "${entry%%:*}" || status=1
    cat "$log"
    report+=("$(cat "$log.time" 2>/dev/null || echo "${log}: no time")")
  done
  alongside=()
}

# The set-up may ask for a sudo password, so it keeps the terminal: it runs
# before any other stage and in the script's own process group.
started=$SECONDS
echo "== set-up"
bash scripts/install-deps.sh test || { echo "== set-up FAILED: nothing else ran" >&2; exit 1; }
report+=("$(printf '%-44s %5d s  %s' "set-up" $((SECONDS - started)) passed)")
# The Wine prefix is made while the programs build: it needs none of them.
stage_alongside "Wine prefix" bash scripts/prepare-wine.sh
stage "format check" bash scripts/check-format.sh
stage "shell check" bash scripts/check-shell.sh
# The bundles a customer downloads; the Windows one, with iperf and wget
# built from Debian's sources (taken from the user's cache when built
# before), is what the Wine end-to-end tests run (their fixture would make
# it too, but alongside other tests). It builds in build-package/, so it
# runs while the native and Windows builds run.
stage_alongside "Windows bundle" bash scripts/package-windows.sh --test-server-url http://127.0.0.1 \
  --results-url http://127.0.0.1/raruzadizuvavavir.php build-package/bundle
build_stage "native build" bash scripts/build.sh
build_stage "Windows build" bash scripts/build-windows.sh
finish_alongside
stage "Linux bundle" bash scripts/package-linux.sh build-package/bundle
# Each test stage leaves a JUnit report with every test's time.
junit=$PWD/build/test-times
mkdir -p "$junit"
rm -f "$junit"/*.xml
stage "native tests" ctest --test-dir build --output-on-failure -j"$LINECHECK_TEST_JOBS" --timeout 900 \
  -E '^bundle_reproducible_test$' --output-junit "$junit/native.xml"
# The Windows build's tests under Wine mostly wait, so they run alongside
# the packing of the commit at two paths, which keeps both cores busy (the
# bundle it needs is made).
stage_alongside "Windows tests under Wine" bash scripts/test-windows.sh "$PWD/build-win" \
  --output-junit "$junit/windows.xml"
stage "bundle reproducible" ctest --test-dir build --output-on-failure -R '^bundle_reproducible_test$' \
  -FS windows_bundle --output-junit "$junit/reproducible.xml"
finish_alongside
stage "test server in a Debug build" bash scripts/test-server-debug.sh \
  --output-junit "$junit/test-server-debug.xml"
stage "native tests under ASan and UBSan" bash scripts/test-sanitizers.sh \
  --output-junit "$junit/sanitizers.xml"
stage "hang-up release under ThreadSanitizer" bash scripts/test-tsan.sh
stage "fuzz smoke" bash scripts/fuzz-smoke.sh

echo "== time of each stage"
printf '%s\n' "${report[@]}"
printf '%-44s %5d s\n' "all" "$SECONDS"
echo "== the ten slowest tests"
python3 - "$junit"/*.xml <<'PY' || true
import os, sys, xml.etree.ElementTree as tree
times = []
for report in sys.argv[1:]:
    if not os.path.exists(report):
        continue
    stage = os.path.splitext(os.path.basename(report))[0]
    for case in tree.parse(report).iter("testcase"):
        times.append((float(case.get("time") or 0), stage, case.get("name")))
for seconds, stage, name in sorted(times, reverse=True)[:10]:
    print("%-70s %-10s %6.1f s" % (name, stage, seconds))
PY
# A failed test's name and last lines come last, where a run that is only
# seen by its tail still shows them.
python3 - "$junit"/*.xml <<'PY' || true
import os, sys, xml.etree.ElementTree as tree
for report in sys.argv[1:]:
    if not os.path.exists(report):
        continue
    stage = os.path.splitext(os.path.basename(report))[0]
    for case in tree.parse(report).iter("testcase"):
        if case.get("status") not in ("fail", "failed", "error"):
            continue
        out = case.findtext("system-out") or ""
        print("== FAILED in %s: %s; its last lines:" % (stage, case.get("name")))
        print("\n".join(out.splitlines()[-40:]))
PY
exit $status
