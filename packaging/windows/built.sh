# shellcheck shell=bash
# What is done with a built third-party Windows program: the check that it
# needs nothing but Windows' own DLLs, and the user's cache of built
# programs. Sourced by build_*.sh and package-windows.sh; not part of a
# program's key, since nothing here changes its bytes.

# The user's cache of built programs: LINECHECK_CACHE_DIR, by default
# ~/.cache/linecheck; set but empty: none (prints nothing).
cache_root() {
  echo "${LINECHECK_CACHE_DIR-${XDG_CACHE_HOME:-$HOME/.cache}/linecheck}"
}

# Windows' own DLLs, which every Windows PC has; anything else would have
# to travel with the program.
windows_system_dlls="ADVAPI32.DLL BCRYPT.DLL CRYPT32.DLL GDI32.DLL IPHLPAPI.DLL KERNEL32.DLL
  MSVCRT.DLL OLE32.DLL SHELL32.DLL USER32.DLL WINMM.DLL WS2_32.DLL"

# check_windows_imports PROGRAM: fails, naming them, when PROGRAM imports a
# DLL that is not Windows' own, and when its imports cannot be read (no such
# file, or not a 64-bit Windows program).
check_windows_imports() {
  local program=$1 headers dll foreign=()
  local known=" ${windows_system_dlls//$'\n'/ } "
  if ! headers="$(x86_64-w64-mingw32-objdump -p "$program" 2>&1)"; then
    echo "cannot read the imports of $program: ${headers##*$'\n'}" >&2
    return 1
  fi
  if ! grep -q 'file format pei-x86-64' <<<"$headers" || ! grep -q 'DLL Name:' <<<"$headers"; then
    echo "cannot read the imports of $program: not a 64-bit Windows program that imports DLLs" >&2
    return 1
  fi
  while read -r dll; do
    if [[ "$known" != *" ${dll^^} "* ]]; then foreign+=("$dll"); fi
  done < <(awk '/DLL Name:/ {print $3}' <<<"$headers")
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
  # A staging directory of this run's own: two packings of one key at once
  # never remove each other's copy.
  local staging
  if mkdir -p "$(dirname "$cache")" 2>/dev/null &&
    staging="$(mktemp -d "$cache.new.XXXXXX" 2>/dev/null)"; then
    if cp -r "$out_dir/$name.exe" "$out_dir/$name-source" "$staging/" 2>/dev/null; then
      chmod 0755 "$staging"
      rm -rf "$cache"
      mv -T "$staging" "$cache" 2>/dev/null || true
    fi
    rm -rf "$staging"
  fi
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
