#!/usr/bin/env bash
# Builds a Windows wget (wget.exe) from Debian's own wget source package
# with mingw-w64's posix-thread compilers: plain HTTP only (the relay posts
# to an http:// URL), static, so it needs nothing but Windows' own DLLs.
#
#   packaging/windows/build_wget.sh OUT_DIR
#
# Leaves OUT_DIR/wget.exe and the source package it came from in
# OUT_DIR/wget-source/; reused and cached as build_iperf.sh does.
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
out_dir="${1:?usage: build_wget.sh OUT_DIR}"
mkdir -p "$out_dir"
out_dir="$(cd "$out_dir" && pwd)"

ensure_source_entries wget
version="$(source_version wget)"
key="$(build_key wget "$version" "$0" "$here/common.sh")"
root="$(cache_root)"
cache="${root:+$root/windows-wget-$key}"
if take_built wget "$out_dir" "$key" "$cache"; then exit 0; fi

work="$out_dir/wget-build"
src="$(fetch_source wget "$version" "$work")"
reproducible_build_environment "$src"

# Everything but HTTP is left out: no TLS, no compression, no IDN, no
# NTLM, no threads. gnulib's getrandom needs BCrypt on Windows.
jobs="${LINECHECK_BUILD_JOBS:-$(nproc)}"
(
  cd "$src"
  ./configure --quiet --host=x86_64-w64-mingw32 \
    --without-ssl --without-libpsl --disable-iri --without-zlib --disable-pcre --disable-pcre2 \
    --without-metalink --without-cares --disable-nls --disable-ntlm --disable-threads \
    CC=x86_64-w64-mingw32-gcc-posix CFLAGS="$reproducible_cflags" \
    LDFLAGS="$reproducible_ldflags" LIBS="-lws2_32 -lbcrypt"
  # The program only: its manual would need makeinfo.
  make -s -j"$jobs" -C lib
  make -s -j"$jobs" -C src
) >"$work/build.log" 2>&1 || {
  tail -n 40 "$work/build.log" >&2
  echo "wget.exe build failed; the whole log is in $work/build.log" >&2
  exit 1
}

check_windows_imports "$src/src/wget.exe"
keep_built wget "$src/src/wget.exe" "$out_dir" "$work" "$key" "$cache"
rm -rf "$work"
echo "Built $out_dir/wget.exe (wget $version)"
