#!/usr/bin/env bash
# CI smoke run of the fuzz targets: each for 5 seconds from its seed
# corpus (fuzz/fuzz.sh runs them for 5 minutes each). Non-zero on any
# crash, hang or leak.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -n "${LINECHECK_DEPS_READY:-}" ] || bash scripts/install-deps.sh
exec bash fuzz/fuzz.sh "${LINECHECK_FUZZ_SECONDS:-5}"
