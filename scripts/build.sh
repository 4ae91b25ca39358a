#!/usr/bin/env bash
# Builds the native programs and tests into build/ (or the directory given
# as $1): a plain Release build, as a packager makes it, with warnings as
# errors. Extra arguments go to CMake's configure step.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
[ $# -eq 0 ] || [ "${1#-}" != "$1" ] || build=$1
[ $# -eq 0 ] || [ "${1#-}" != "$1" ] || shift
jobs="${LINECHECK_BUILD_JOBS:-$(nproc)}"

# Ninja when it is there; a build directory keeps the generator it has.
generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi

cmake -S "$root" -B "$build" "${generator[@]}" \
  -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-Release}" \
  -DLINECHECK_WARNINGS_AS_ERRORS=ON -DLINECHECK_COMPILER_CACHE=ON -DLINECHECK_FAST_LINK=ON "$@"
cmake --build "$build" -j "$jobs"
