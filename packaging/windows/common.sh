# What the builds of the third-party Windows programs share: Debian's
# source package as apt fetches it (checked against the archive's signed
# index), mingw-w64's posix-thread compilers, a build without paths or
# times in the program, the check that the program needs nothing but
# Windows' own DLLs, and the user's cache. Sourced by build_*.sh.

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

# ensure_source_entries PACKAGE: adds source entries for the archive this
# machine already takes PACKAGE's binary package from, and for nothing else.
ensure_source_entries() {
  local package=$1
  if apt-cache showsrc "$package" 2>/dev/null | grep -q "^Package: $package\$"; then return 0; fi
  local origin uri suite_component suite component
  # e.g. " iperf | 2.1.8+dfsg-1 | http://deb.debian.org/debian bookworm/main amd64 Packages"
  origin="$(apt-cache madison "$package" | awk -F'|' '$3 ~ /Packages/ {print $3; exit}')"
  read -r uri suite_component _ <<<"$origin"
  suite="${suite_component%%/*}"
  component="${suite_component#*/}"
  if [ -z "$uri" ] || [ -z "$suite" ] || [ "$component" = "$suite_component" ]; then
    echo "cannot tell which archive provides $package (apt-cache madison $package: '$origin')" >&2
    return 1
  fi
  local list="/etc/apt/sources.list.d/linecheck-$package-source.sources"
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

# The newest version of PACKAGE's source that apt offers.
source_version() {
  apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -V | tail -n1
}

# The cross toolchain, as installed: the compilers, binutils and the
# mingw-w64 runtime the programs link statically.
toolchain_versions() {
  x86_64-w64-mingw32-gcc-posix -dumpfullversion 2>/dev/null || echo "no compiler"
  dpkg-query -W -f='${Package} ${Version}\n' binutils-mingw-w64-x86-64 \
    gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix-runtime \
    mingw-w64-x86-64-dev 2>/dev/null | LC_ALL=C sort
}

# build_key NAME SOURCE_VERSION FILE...: what a built program depends on:
# the source version, the toolchain and the files of its recipe (the build
# script with its options, this file, the patches).
build_key() {
  local name=$1 version=$2
  shift 2
  {
    echo "$name $version"
    toolchain_versions
    sha256sum "$@" | awk '{print $1}'
  } | sha256sum | cut -c1-16
}

# The user's cache of built programs: LINECHECK_CACHE_DIR, by default
# ~/.cache/linecheck; set but empty: none (prints nothing).
cache_root() {
  echo "${LINECHECK_CACHE_DIR-${XDG_CACHE_HOME:-$HOME/.cache}/linecheck}"
}

# fetch_source PACKAGE VERSION WORK: Debian's source package, unpacked
# with Debian's patches in WORK/tree; its files (.dsc and archives) are
# kept in WORK/package. Prints the unpacked tree.
fetch_source() {
  local package=$1 version=$2 work=$3
  rm -rf "$work"
  mkdir -p "$work/package"
  (cd "$work/package" && apt-get source -qq --download-only "$package=$version" >/dev/null)
  local dsc
  dsc="$(find "$work/package" -maxdepth 1 -name "${package}_*.dsc" | head -n1)"
  if [ -z "$dsc" ]; then
    echo "apt-get source $package=$version left no source package in $work/package" >&2
    return 1
  fi
  dpkg-source --no-check -x "$dsc" "$work/tree" >/dev/null
  echo "$work/tree"
}

# reproducible_build_environment TREE: the same bytes from the same source
# wherever it is built: time stamps from the package's last changelog
# entry (as Debian's own builds take them), no PE time, and no build paths.
# The path map goes in through compilers of the same name first on PATH,
# since wget keeps its compile command line in the program.
reproducible_build_environment() {
  local tree=$1 compiler wrappers
  SOURCE_DATE_EPOCH="$(dpkg-parsechangelog -l "$tree/debian/changelog" -STimestamp)"
  export SOURCE_DATE_EPOCH
  wrappers="$(dirname "$tree")/compilers"
  mkdir -p "$wrappers"
  for compiler in x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-g++-posix; do
    printf '#!/bin/sh\nexec %q -ffile-prefix-map=%q=. "$@"\n' \
      "$(command -v "$compiler")" "$tree" >"$wrappers/$compiler"
    chmod +x "$wrappers/$compiler"
  done
  PATH="$wrappers:$PATH"
  reproducible_cflags="-O2"
  reproducible_ldflags="-static -Wl,--no-insert-timestamp"
}

# Windows' own DLLs, which every Windows PC has; anything else would have
# to travel with the program.
windows_system_dlls="ADVAPI32.DLL BCRYPT.DLL CRYPT32.DLL GDI32.DLL IPHLPAPI.DLL KERNEL32.DLL
  MSVCRT.DLL OLE32.DLL SHELL32.DLL USER32.DLL WINMM.DLL WS2_32.DLL"

# check_windows_imports PROGRAM: fails, naming them, when PROGRAM imports a
# DLL that is not Windows' own.
check_windows_imports() {
  local program=$1 dll foreign=()
  local known=" ${windows_system_dlls//$'\n'/ } "
  for dll in $(x86_64-w64-mingw32-objdump -p "$program" | awk '/DLL Name:/ {print $3}'); do
    if [[ "$known" != *" ${dll^^} "* ]]; then foreign+=("$dll"); fi
  done
  if [ ${#foreign[@]} -gt 0 ]; then
    echo "$(basename "$program") needs more than Windows' own libraries: ${foreign[*]}" >&2
    return 1
  fi
}

# keep_built NAME PROGRAM OUT_DIR WORK KEY CACHE: puts the program and its
# source package into OUT_DIR (NAME.exe, NAME-source/) with a stamp of the
# key, and a copy into CACHE when there is one. The cache is only a
# shortcut: failing to fill it fails nothing.
keep_built() {
  local name=$1 program=$2 out_dir=$3 work=$4 key=$5 cache=$6
  rm -rf "$out_dir/$name-source"
  cp -r "$work/package" "$out_dir/$name-source"
  cp "$program" "$out_dir/$name.exe.new"
  mv "$out_dir/$name.exe.new" "$out_dir/$name.exe"
  echo "key $key" >"$out_dir/$name.exe.stamp"
  [ -n "$cache" ] || return 0
  rm -rf "$cache.new"
  if mkdir -p "$cache.new" 2>/dev/null &&
    cp -r "$out_dir/$name.exe" "$out_dir/$name-source" "$cache.new/" 2>/dev/null; then
    rm -rf "$cache"
    mv "$cache.new" "$cache" 2>/dev/null || true
  fi
  rm -rf "$cache.new"
}

# take_built NAME OUT_DIR KEY CACHE: succeeds when OUT_DIR already holds
# the program of KEY, or the cache has it (then copied into OUT_DIR).
take_built() {
  local name=$1 out_dir=$2 key=$3 cache=$4
  if [ -f "$out_dir/$name.exe" ] && [ -d "$out_dir/$name-source" ] &&
    grep -qx "key $key" "$out_dir/$name.exe.stamp" 2>/dev/null; then
    echo "$name.exe is up to date: $out_dir/$name.exe"
    return 0
  fi
  if [ -n "$cache" ] && [ -f "$cache/$name.exe" ] && [ -d "$cache/$name-source" ]; then
    rm -rf "$out_dir/$name-source"
    cp -r "$cache/$name-source" "$out_dir/$name-source"
    cp "$cache/$name.exe" "$out_dir/$name.exe.new"
    mv "$out_dir/$name.exe.new" "$out_dir/$name.exe"
    echo "key $key" >"$out_dir/$name.exe.stamp"
    echo "$name.exe taken from the cache: $cache"
    return 0
  fi
  return 1
}
