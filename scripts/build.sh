#!/usr/bin/env bash
# Builds the native programs and tests into build/: a plain Release build,
# as a packager makes it, with warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DLINECHECK_WARNINGS_AS_ERRORS=ON -DLINECHECK_COMPILER_CACHE=ON "$@" >/dev/null
cmake --build build -j"${LINECHECK_BUILD_JOBS:-$(nproc)}"
