#!/usr/bin/env bash
# Builds a Windows iperf 2 (iperf.exe) from Debian's own iperf source
# package with mingw-w64's posix-thread compilers, so the Windows end-to-end
# tests run the relay with a real iperf under Wine.
#
#   packaging/windows/build_iperf.sh OUT_DIR
#
# Leaves OUT_DIR/iperf.exe. A second run with the same patch reuses it, and
# a copy is kept in the user's cache (LINECHECK_CACHE_DIR, by default
# ~/.cache/linecheck; set but empty: none) under a key of the patch, the
# source version and the compiler, so other checkouts on the machine take
# it from there.
# apt-get checks the source package against the archive's signed index.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
patch_file="$here/iperf-2.1.8-mingw.patch"
out_dir="${1:?usage: build_iperf.sh OUT_DIR}"
mkdir -p "$out_dir"
out_dir="$(cd "$out_dir" && pwd)"
program="$out_dir/iperf.exe"
stamp="$out_dir/iperf.exe.stamp"

# The stamp names the patch and the package version the program came from.
patch_sum="$(sha256sum "$patch_file" | cut -d' ' -f1)"
if [ -f "$program" ] && [ -f "$stamp" ] && grep -qx "patch $patch_sum" "$stamp"; then
  echo "iperf.exe is up to date: $program"
  exit 0
fi

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# apt and dpkg hold a machine-wide lock; wait for it rather than fail.
apt_retry() {
  local attempt
  for attempt in $(seq 1 30); do
    if as_root env DEBIAN_FRONTEND=noninteractive "$@"; then return 0; fi
    echo "apt busy or failed (attempt $attempt), retrying in 10 s" >&2
    sleep 10
  done
  return 1
}

# Adds source entries for the archive this machine already takes its iperf
# binary package from, and for nothing else.
ensure_source_entries() {
  if apt-cache showsrc iperf 2>/dev/null | grep -q '^Package: iperf$'; then return 0; fi
  local origin uri suite component
  # e.g. " iperf | 2.1.8+dfsg-1 | http://deb.debian.org/debian bookworm/main amd64 Packages"
  origin="$(apt-cache madison iperf | awk -F'|' '$3 ~ /Packages/ {print $3; exit}')"
  read -r uri suite_component _ <<<"$origin"
  suite="${suite_component%%/*}"
  component="${suite_component#*/}"
  if [ -z "$uri" ] || [ -z "$suite" ] || [ "$component" = "$suite_component" ]; then
    echo "cannot tell which archive provides iperf (apt-cache madison iperf: '$origin')" >&2
    return 1
  fi
  local list=/etc/apt/sources.list.d/linecheck-iperf-source.sources
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  echo "No source entries for $uri $suite; adding them in $list and updating apt" >&2
  {
    echo "Types: deb-src"
    echo "URIs: $uri"
    echo "Suites: $suite"
    echo "Components: $component"
    if [ -f "$keyring" ]; then echo "Signed-By: $keyring"; fi
  } | as_root tee "$list" >/dev/null
  apt_retry apt-get update -qq
}

ensure_source_entries

source_version="$(apt-cache showsrc iperf | sed -n 's/^Version: //p' | sort -V | tail -n1)"
compiler_version="$(x86_64-w64-mingw32-gcc-posix -dumpfullversion 2>/dev/null || echo unknown)"
key="$(printf '%s\n' "$patch_sum" "$source_version" "$compiler_version" | sha256sum | cut -c1-16)"
cache_root="${LINECHECK_CACHE_DIR-${XDG_CACHE_HOME:-$HOME/.cache}/linecheck}"
cache="${cache_root:+$cache_root/windows-iperf-$key}"
write_stamp() {
  {
    echo "patch $patch_sum"
    echo "source $1"
  } >"$stamp"
}
if [ -n "$cache" ] && [ -f "$cache/iperf.exe" ] && [ -f "$cache/source" ]; then
  cp "$cache/iperf.exe" "$program.new"
  mv "$program.new" "$program"
  write_stamp "$(cat "$cache/source")"
  echo "iperf.exe taken from the cache: $cache"
  exit 0
fi

work="$out_dir/iperf-source"
rm -rf "$work"
mkdir -p "$work"
(cd "$work" && apt-get source -qq iperf >/dev/null)
src="$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'iperf-*' | head -n1)"
if [ -z "$src" ]; then
  echo "apt-get source iperf left no source tree in $work" >&2
  exit 1
fi

patch -d "$src" -p1 --quiet --forward <"$patch_file"

jobs="${LINECHECK_BUILD_JOBS:-$(nproc)}"
(
  cd "$src"
  ./configure --quiet --host=x86_64-w64-mingw32 --enable-fastsampling \
    CC=x86_64-w64-mingw32-gcc-posix CXX=x86_64-w64-mingw32-g++-posix LDFLAGS=-static
  make -s -j"$jobs"
) >"$work/build.log" 2>&1 || {
  tail -n 40 "$work/build.log" >&2
  echo "iperf.exe build failed; the whole log is in $work/build.log" >&2
  exit 1
}

# Static: a Windows PC has these system libraries and no other.
imports="$(x86_64-w64-mingw32-objdump -p "$src/src/iperf.exe" | awk '/DLL Name:/ {print $3}' |
  LC_ALL=C sort | tr '\n' ' ')"
if [ "$imports" != "KERNEL32.dll WS2_32.dll msvcrt.dll " ]; then
  echo "iperf.exe needs more than the system's libraries: $imports" >&2
  exit 1
fi

cp "$src/src/iperf.exe" "$program.new"
mv "$program.new" "$program"
write_stamp "$(basename "$src")"
echo "Built $program"

# The cache is only a shortcut: failing to fill it fails nothing.
if [ -n "$cache" ] && mkdir -p "$cache" 2>/dev/null &&
  cp "$program" "$cache/iperf.exe.new" 2>/dev/null; then
  basename "$src" >"$cache/source"
  mv "$cache/iperf.exe.new" "$cache/iperf.exe"
fi
