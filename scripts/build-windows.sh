#!/usr/bin/env bash
# Cross-compiles the Windows programs and their tests with mingw-w64 into
# build-win (or the directory given as $1).
set -euo pipefail
# Release is built at -O2: at -O3 mingw's GCC 12 gives a false -Wrestrict
# warning inside std::string (GCC bug 105329), an error under -Werror.

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-win}"
jobs="${LINECHECK_BUILD_JOBS:-$(nproc)}"

generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi

cmake -S "$root" -B "$build" "${generator[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-Release}" \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
cmake --build "$build" -j "$jobs"
