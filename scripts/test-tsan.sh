#!/usr/bin/env bash
# Builds, with ThreadSanitizer, only the programs and tests in which the
# hang-up release (its own thread) meets the main thread, into build-tsan/,
# and runs those tests. A race reported in Linecheck fails its test.
#
#   bash scripts/test-tsan.sh            # build, then the tests
#   bash scripts/test-tsan.sh --gtest_repeat=5   # extra arguments go to the test
set -euo pipefail
cd "$(dirname "$0")/.."
[ -n "${LINECHECK_DEPS_READY:-}" ] || bash scripts/install-deps.sh

build_dir=${LINECHECK_TSAN_BUILD:-build-tsan}
jobs=${LINECHECK_BUILD_JOBS:-$(nproc)}
cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_C_COMPILER="$(command -v clang)" -DCMAKE_CXX_COMPILER="$(command -v clang++)" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLINECHECK_TSAN=ON -DLINECHECK_WARNINGS_AS_ERRORS=ON -DLINECHECK_COMPILER_CACHE=ON -DLINECHECK_FAST_LINK=ON \
  >/dev/null
cmake --build "$build_dir" -j"$jobs" --target Linecheck Benchrelay hang_up_test

# The test program itself runs sanitized too: a race in it stops it.
export TSAN_OPTIONS=halt_on_error=1
"$build_dir/tests/hang_up_test" "$@"
