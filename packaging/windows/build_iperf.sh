#!/usr/bin/env bash
# Builds a Windows iperf 2 (iperf.exe) from Debian's own iperf source
# package with mingw-w64's posix-thread compilers, for the Windows bundle
# and the Windows end-to-end tests.
#
#   packaging/windows/build_iperf.sh OUT_DIR
#
# Leaves OUT_DIR/iperf.exe and the source package it came from in
# OUT_DIR/iperf-source/. A second run with the same inputs reuses them, and
# a copy is kept in the user's cache (LINECHECK_CACHE_DIR, by default
# ~/.cache/linecheck; set but empty: none) under a key of the source
# version, the toolchain, this script and the patch, so other checkouts on
# the machine take it from there.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
# From common.sh: ensure_source_entries, source_version, build_key,
# fetch_source and reproducible_build_environment (which sets
# reproducible_cflags and reproducible_ldflags). From built.sh: cache_root,
# take_built, check_windows_imports and keep_built.
# shellcheck source=common.sh
. "$here/common.sh"
# shellcheck source=built.sh
. "$here/built.sh"
patch_file="$here/iperf-2.1.8-mingw.patch"
out_dir="${1:?usage: build_iperf.sh OUT_DIR}"
mkdir -p "$out_dir"
out_dir="$(cd "$out_dir" && pwd)"

ensure_source_entries iperf
version="$(source_version iperf)"
key="$(build_key iperf "$version" "$0" "$here/common.sh" "$patch_file")"
root="$(cache_root)"
cache="${root:+$root/windows-iperf-$key}"
if take_built iperf "$out_dir" "$key" "$cache"; then exit 0; fi

work="$out_dir/iperf-build"
src="$(fetch_source iperf "$version" "$work")"
patch -d "$src" -p1 --quiet --forward <"$patch_file"
reproducible_build_environment "$src"

jobs="${LINECHECK_BUILD_JOBS:-$(nproc)}"
(
  cd "$src"
  ./configure --quiet --host=x86_64-w64-mingw32 --enable-fastsampling \
    CC=x86_64-w64-mingw32-gcc-posix CXX=x86_64-w64-mingw32-g++-posix \
    CFLAGS="$reproducible_cflags" CXXFLAGS="$reproducible_cflags" LDFLAGS="$reproducible_ldflags"
  make -s -j"$jobs"
) >"$work/build.log" 2>&1 || {
  tail -n 40 "$work/build.log" >&2
  echo "iperf.exe build failed; the whole log is in $work/build.log" >&2
  exit 1
}

check_windows_imports "$src/src/iperf.exe"
keep_built iperf "$src/src/iperf.exe" "$out_dir" "$work" "$key" "$cache"
rm -rf "$work"
echo "Built $out_dir/iperf.exe (iperf $version)"
