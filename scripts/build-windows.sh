#!/usr/bin/env bash
# Cross-compiles the Windows programs and their tests with mingw-w64 into
# build-win (or the directory given as $1): the native build's steps
# (scripts/build.sh) with the mingw toolchain. Extra arguments go to CMake's
# configure step.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-win"
[ $# -eq 0 ] || [ "${1#-}" != "$1" ] || build=$1
[ $# -eq 0 ] || [ "${1#-}" != "$1" ] || shift

# Release flags an earlier configure left in the cache (once -O2) go: the
# toolchain's plain Release flags apply.
exec bash "$root/scripts/build.sh" "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -UCMAKE_C_FLAGS_RELEASE -UCMAKE_CXX_FLAGS_RELEASE "$@"
