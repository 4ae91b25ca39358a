#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds both targets and the bundles a
# customer downloads, and runs every test: the format check, the native
# suite (its end-to-end tests run the Windows bundle under Wine), the
# bundle's reproducibility, the Windows build's own tests under Wine,
# the whole native suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and a short run of every fuzz target. Prints
# the time of each stage and the ten slowest tests at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

export LINECHECK_BUILD_JOBS=${LINECHECK_BUILD_JOBS:-$(nproc)}
# Tests mostly wait (for programs, peers and time-outs) and each runs in a
# world of its own, so more of them run at once than there are cores.
export LINECHECK_TEST_JOBS=${LINECHECK_TEST_JOBS:-$((3 * $(nproc)))}
export LINECHECK_DEPS_READY=1
# The Wine settings (the prefix of this checkout, prepared once for every
# Windows test).
. scripts/wine-settings.sh

status=0
report=()
# stage NAME COMMAND...: runs one stage, notes its time and outcome.
stage() {
  local name=$1 started=$SECONDS outcome=passed
  shift
  echo "== $name"
  "$@" || { outcome=FAILED; status=1; }
  report+=("$(printf '%-44s %5d s  %s' "$name" $((SECONDS - started)) "$outcome")")
}

# stage_alongside NAME COMMAND...: a stage that runs while the stages after
# it run, until finish_alongside; its output is shown when it has ended.
alongside=()
stage_alongside() {
  local log
  log=$(mktemp)
  (
    stage "$1 (alongside)" "${@:2}"
    printf '%s\n' "${report[-1]}" >"$log.time"
    exit "$status"
  ) >"$log" 2>&1 &
  alongside+=("$!:$log")
}
finish_alongside() {
  local entry log
  for entry in "${alongside[@]}"; do
    log=${entry#*:}
    wait "${entry%%:*}" || status=1
    cat "$log"
    report+=("$(cat "$log.time" 2>/dev/null || echo "${log}: no time")")
    rm -f "$log" "$log.time"
  done
  alongside=()
}

stage "set-up" bash scripts/install-deps.sh test
# The Wine prefix is made while the programs build: it needs none of them.
stage_alongside "Wine prefix" bash scripts/prepare-wine.sh
stage "format check" bash scripts/check-format.sh
# The bundles a customer downloads; the Windows one, with iperf and wget
# built from Debian's sources (taken from the user's cache when built
# before), is what the Wine end-to-end tests run (their fixture would make
# it too, but alongside other tests). It builds in build-package/, so it
# runs while the native and Windows builds run.
stage_alongside "Windows bundle" bash scripts/package-windows.sh --test-server-url http://127.0.0.1 \
  --results-url http://127.0.0.1/raruzadizuvavavir.php build-package/bundle
stage "native build" bash scripts/build.sh
stage "Windows build" bash scripts/build-windows.sh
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
exit $status
