# shellcheck shell=bash
# What the builds of the third-party Windows programs share: Debian's
# source package as apt fetches it (checked against the archive's signed
# index), mingw-w64's posix-thread compilers and a build without paths or
# times in the program. Sourced by build_*.sh. This file is part of every
# built program's key (build_key); what does not change the program's
# bytes (the import check, the cache) is in built.sh.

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
# since wget keeps its compile command line in the program. Sets
# reproducible_cflags and reproducible_ldflags for the build's configure,
# and exports SOURCE_DATE_EPOCH and PATH.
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
  # shellcheck disable=SC2034  # read by build_*.sh
  reproducible_cflags="-O2"
  # shellcheck disable=SC2034
  reproducible_ldflags="-static -Wl,--no-insert-timestamp"
}
