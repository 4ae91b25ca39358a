#!/usr/bin/env bash
# Builds the native programs and tests into build/ (Release with debug info).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build build -j"${LINECHECK_BUILD_JOBS:-$(nproc)}"
