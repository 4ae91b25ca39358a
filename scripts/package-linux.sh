#!/usr/bin/env bash
# Makes the Linux bundle: the two programs, an example linecheck.ini, the
# README and the licence, in one folder of a tar.gz that is the same bytes
# for the same commit (times from SOURCE_DATE_EPOCH, by default the
# commit's time; sorted; owner 0). Linux customers take iperf and wget from
# their distribution.
#
#   package-linux.sh OUTDIR   -> OUTDIR/linecheck-<version>-linux-x86_64.tar.gz
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out_dir="${1:?usage: package-linux.sh OUTDIR}"
# From release.sh: version, name (the bundle's folder) and build (the
# packaging build directory); SOURCE_DATE_EPOCH is exported.
# shellcheck source=../packaging/release.sh
. "$root/packaging/release.sh"

generator=()
[ -f "$build/native/CMakeCache.txt" ] || ! command -v ninja >/dev/null || generator=(-G Ninja)
cmake -S "$root" -B "$build/native" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DLINECHECK_WARNINGS_AS_ERRORS=ON -DLINECHECK_COMPILER_CACHE=ON -DLINECHECK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build/native" -j "${LINECHECK_BUILD_JOBS:-$(nproc)}" --target Linecheck Benchrelay

# A staging folder of this run's own, so two runs never share one.
stage="$(mktemp -d "$build/stage.XXXXXX")"
trap 'rm -rf "$stage"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -p "$stage/$name"
cp "$build/native/controller/Linecheck" "$build/native/relay/Benchrelay" "$stage/$name/"
cp "$root/packaging/linux/README" "$root/packaging/linux/linecheck.ini" "$stage/$name/"
cp "$root/packaging/licences/linecheck.txt" "$stage/$name/LICENSE"

mkdir -p "$out_dir"
python3 "$root/packaging/archive.py" tar "$out_dir/$name-linux-x86_64.tar.gz" "$stage/$name"
echo "Wrote $out_dir/$name-linux-x86_64.tar.gz"
