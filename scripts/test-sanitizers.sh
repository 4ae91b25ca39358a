#!/usr/bin/env bash
# Builds the native programs and tests with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-asan/ and runs the whole suite there.
# Any finding stops the test it happens in, so the run fails.
#
#   bash scripts/test-sanitizers.sh            # build, then every test
#   bash scripts/test-sanitizers.sh -R Http    # extra arguments go to ctest
#
# CC/CXX choose the compiler: clang by default; with gcc (CC=gcc CXX=g++,
# in a fresh build directory) its -Wmaybe-uninitialized is switched off,
# as GCC 12 reports false ones inside std::regex once ASan instruments it.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -n "${LINECHECK_DEPS_READY:-}" ] || bash scripts/install-deps.sh

build_dir=${LINECHECK_ASAN_BUILD:-build-asan}
jobs=${LINECHECK_BUILD_JOBS:-$(nproc)}
test_jobs=${LINECHECK_TEST_JOBS:-$((3 * $(nproc)))}
cc=${CC:-clang}
cxx=${CXX:-clang++}
extra_flags=()
if "$cxx" --version | grep -i "free software foundation" >/dev/null; then
  extra_flags+=(-DCMAKE_CXX_FLAGS=-Wno-maybe-uninitialized)
fi

# A build directory made with the other compiler starts again.
cache=$build_dir/CMakeCache.txt
if [ -f "$cache" ] && ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$(command -v "$cxx")" "$cache"; then
  rm -rf "$cache" "$build_dir/CMakeFiles"
fi

cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_C_COMPILER="$(command -v "$cc")" -DCMAKE_CXX_COMPILER="$(command -v "$cxx")" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLINECHECK_SANITIZE=ON -DLINECHECK_WARNINGS_AS_ERRORS=ON -DLINECHECK_COMPILER_CACHE=ON -DLINECHECK_FAST_LINK=ON "${extra_flags[@]}" >/dev/null
cmake --build "$build_dir" -j"$jobs"

# The programs the tests start (Linecheck, Benchrelay, helpers) inherit
# these, so a finding in a child process fails its test too.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

cd "$build_dir"
# Tests labelled python (the reference server's, the benchmarks' rules, the
# results service's), wine (the Windows programs under Wine, and their
# set-up) and package (the bundles' scripts) run none of the instrumented
# programs' code that the C++ tests do not run too (tests/README.md lists
# the labels); the plain suite covers them.
ctest --output-on-failure -j"$test_jobs" --timeout 900 -LE '^(python|wine|package)$' "$@"
