#!/usr/bin/env bash
# Cross-compiles the Windows programs and their tests with mingw-w64 into
# build-win (or the directory given as $1): a plain Release build, as a
# packager makes it, with warnings as errors. Extra arguments go to CMake's
# configure step.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-win"
[ $# -eq 0 ] || [ "${1#-}" != "$1" ] || build=$1
[ $# -eq 0 ] || [ "${1#-}" != "$1" ] || shift
jobs="${LINECHECK_BUILD_JOBS:-$(nproc)}"

# Ninja when it is there; a build directory keeps the generator it has.
generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi

# Release flags an earlier configure left in the cache (once -O2) go: the
# toolchain's plain Release flags apply.
cmake -S "$root" -B "$build" "${generator[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-Release}" -UCMAKE_C_FLAGS_RELEASE -UCMAKE_CXX_FLAGS_RELEASE \
  -DLINECHECK_WARNINGS_AS_ERRORS=ON -DLINECHECK_COMPILER_CACHE=ON "$@"
cmake --build "$build" -j "$jobs"
