#!/usr/bin/env bash
# Builds the native programs into build/ (or the directory given first): a
# plain Release build, as a packager makes it, with warnings as errors.
#
#   build.sh [BUILD_DIR] [--only test-server|programs] [--no-tests] [CMAKE_OPTION...]
#
#   (nothing)             everything: the programs, the operator's test
#                         server, the tests and the benchmarks
#   --only test-server    the operator's test server alone
#                         (BUILD_DIR/test_server/linecheck-test-server)
#   --only programs       the customer's Linecheck and Benchrelay
#                         (BUILD_DIR/controller/, BUILD_DIR/relay/)
#   --no-tests            everything but the tests and the benchmarks
#                         (implied by --only; no GoogleTest needed)
# Other arguments go to CMake's configure step.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
[ $# -eq 0 ] || [ "${1#-}" != "$1" ] || build=$1
[ $# -eq 0 ] || [ "${1#-}" != "$1" ] || shift
jobs="${LINECHECK_BUILD_JOBS:-$(nproc)}"

tests=ON targets=()
cmake_options=()
while [ $# -gt 0 ]; do
  case $1 in
    --only)
      case ${2-} in
        test-server) targets=(linecheck-test-server) ;;
        programs) targets=(Linecheck Benchrelay) ;;
        *) echo "build.sh: --only takes test-server or programs, not '${2-}'" >&2; exit 2 ;;
      esac
      tests=OFF
      shift 2
      ;;
    --no-tests) tests=OFF; shift ;;
    *) cmake_options+=("$1"); shift ;;
  esac
done

# Ninja when it is there; a build directory keeps the generator it has.
generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi

cmake -S "$root" -B "$build" "${generator[@]}" \
  -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-Release}" -DLINECHECK_BUILD_TESTS="$tests" \
  -DLINECHECK_WARNINGS_AS_ERRORS=ON -DLINECHECK_COMPILER_CACHE=ON -DLINECHECK_FAST_LINK=ON \
  "${cmake_options[@]}"
cmake --build "$build" -j "$jobs" ${targets[@]+--target "${targets[@]}"}
