#!/usr/bin/env bash
# Cross-compiles the Windows programs and their tests with mingw-w64 into
# build-win (or the directory given as $1).
set -euo pipefail
# A plain Release build, as a packager makes it, with warnings as errors.

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-win}"
jobs="${LINECHECK_BUILD_JOBS:-$(nproc)}"

generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi

cmake -S "$root" -B "$build" "${generator[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-Release}" -UCMAKE_C_FLAGS_RELEASE -UCMAKE_CXX_FLAGS_RELEASE \
  -DLINECHECK_WARNINGS_AS_ERRORS=ON -DLINECHECK_COMPILER_CACHE=ON
cmake --build "$build" -j "$jobs"
