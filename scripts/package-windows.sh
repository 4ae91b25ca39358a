#!/usr/bin/env bash
# Makes the Windows bundle a customer downloads, and the source of the
# third-party programs in it:
#
#   package-windows.sh --test-server-url URL --results-url URL
#       [--followup-sha256 HEX] [--probe-text TEXT] [--short-test-code C]
#       [--sign-key KEY.pem --sign-cert CERT.pem [--timestamp-url URL]] OUTDIR
#
# OUTDIR/linecheck-<version>-windows-x64.zip: one folder linecheck-<version>/
# with Linecheck.exe, Benchrelay.exe, iperf.exe, wget.exe, linecheck.ini (the
# values given), README.txt and LICENSES/. OUTDIR/linecheck-<version>-
# windows-x64-sources.zip: Debian's source packages of iperf and wget with
# our patches and build scripts. OUTDIR/SHA256SUMS for both.
#
# The values are checked by the programs' own settings code before anything
# else is built. The zips are the same bytes for the same commit (times
# from SOURCE_DATE_EPOCH, by default the commit's time); signed bundles are
# not, as a signature carries its own time. Builds go to build-package/ (or
# LINECHECK_PACKAGE_BUILD_DIR); iperf and wget come from the user's cache
# when it holds them for the same inputs (packaging/windows/built.sh).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
usage() {
  cat >&2 <<'USAGE'
usage: package-windows.sh --test-server-url URL --results-url URL
         [--followup-sha256 HEX] [--probe-text TEXT] [--short-test-code C]
         [--sign-key KEY.pem --sign-cert CERT.pem [--timestamp-url URL]] OUTDIR
USAGE
  exit 2
}

values=()
sign_key="" sign_cert="" timestamp_url="" out_dir=""
while [ $# -gt 0 ]; do
  case "$1" in
    --test-server-url) values+=("test_server_url=${2?}") ;;
    --results-url) values+=("results_url=${2?}") ;;
    --followup-sha256) values+=("followup_sha256=${2?}") ;;
    --probe-text) values+=("probe_text=${2?}") ;;
    --short-test-code) values+=("short_test_code=${2?}") ;;
    --sign-key) sign_key="${2?}" ;;
    --sign-cert) sign_cert="${2?}" ;;
    --timestamp-url) timestamp_url="${2?}" ;;
    -*) echo "unknown option $1" >&2; usage ;;
    *)
      [ -z "$out_dir" ] || usage
      out_dir="$1"
      shift
      continue
      ;;
  esac
  shift 2
done
[ -n "$out_dir" ] || usage
for needed in test_server_url results_url; do
  # grep reads all of its input: with pipefail, one that stopped at the
  # match could end printf with SIGPIPE and fail the check.
  printf '%s\n' "${values[@]}" | grep "^$needed=" >/dev/null || {
    echo "--${needed//_/-} is required" >&2
    usage
  }
done
if [ -n "$sign_key$sign_cert" ] && { [ ! -f "$sign_key" ] || [ ! -f "$sign_cert" ]; }; then
  echo "signing needs both --sign-key and --sign-cert, as existing files" >&2
  exit 2
fi
if [ -n "$timestamp_url" ] && [ -z "$sign_key" ]; then
  echo "--timestamp-url needs --sign-key and --sign-cert" >&2
  exit 2
fi

# From release.sh: version, name (the bundle's folder) and build (the
# packaging build directory); SOURCE_DATE_EPOCH is exported.
# shellcheck source=../packaging/release.sh
. "$root/packaging/release.sh"
jobs="${LINECHECK_BUILD_JOBS:-$(nproc)}"

configure() { # configure DIR [CMAKE OPTION...]
  local dir=$1 generator=()
  shift
  # A new build directory uses Ninja where it is installed; an existing one
  # keeps its generator.
  [ -f "$dir/CMakeCache.txt" ] || ! command -v ninja >/dev/null || generator=(-G Ninja)
  cmake -S "$root" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DLINECHECK_WARNINGS_AS_ERRORS=ON -DLINECHECK_COMPILER_CACHE=ON -DLINECHECK_BUILD_TESTS=OFF "$@" >/dev/null
}

# 1. The operator's values, checked by the programs' own rules.
echo "== checking the settings"
configure "$build/native"
cmake --build "$build/native" -j "$jobs" --target linecheck_check_settings >/dev/null
# A staging folder of this run's own, so two runs never share one.
stage="$(mktemp -d "$build/stage.XXXXXX")"
trap 'rm -rf "$stage"' EXIT
# INT and TERM end the script through its EXIT trap, which removes the stage.
trap 'exit 130' INT
trap 'exit 143' TERM
settings="$stage/linecheck.ini"
"$build/native/packaging/linecheck_check_settings" "${values[@]}" >"$settings" || {
  echo "nothing built: a value above is not one the programs would take" >&2
  exit 1
}

# 2. Our programs and the third-party ones.
echo "== building Linecheck.exe and Benchrelay.exe"
configure "$build/windows" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"
cmake --build "$build/windows" -j "$jobs" --target Linecheck Benchrelay
echo "== building iperf.exe and wget.exe"
bash "$root/packaging/windows/build_iperf.sh" "$build/third-party"
bash "$root/packaging/windows/build_wget.sh" "$build/third-party"
# From built.sh: check_windows_imports.
# shellcheck source=../packaging/windows/built.sh
. "$root/packaging/windows/built.sh"

# 3. The bundle's folder.
bundle="$stage/bundle/$name"
mkdir -p "$bundle/LICENSES"
cp "$build/windows/controller/Linecheck.exe" "$build/windows/relay/Benchrelay.exe" \
  "$build/third-party/iperf.exe" "$build/third-party/wget.exe" "$bundle/"
for program in "$bundle"/*.exe; do check_windows_imports "$program"; done
{
  printf '# The operator'\''s servers for Linecheck and Benchrelay.\r\n'
  cat "$settings"
} >"$bundle/linecheck.ini"
sed 's/$/\r/' "$root/packaging/windows/README.txt" >"$bundle/README.txt"

# Each program's licence: ours, iperf's and wget's from their Debian source
# packages, and the mingw-w64 and GCC runtime linked into every program.
sed 's/$/\r/' "$root/packaging/licences/linecheck.txt" >"$bundle/LICENSES/Linecheck-Benchrelay.txt"
unpacked="$stage/unpacked"
mkdir -p "$unpacked"
for program in iperf wget; do
  dpkg-source --no-check -x "$build/third-party/$program-source/${program}_"*.dsc \
    "$unpacked/$program" >/dev/null
  sed 's/$/\r/' "$unpacked/$program/debian/copyright" >"$bundle/LICENSES/$program-copyright.txt"
  # The licence text itself (wget's is the GNU GPL version 3).
  sed 's/$/\r/' "$unpacked/$program/COPYING" >"$bundle/LICENSES/$program-COPYING.txt"
done
sed 's/$/\r/' /usr/share/doc/mingw-w64-x86-64-dev/copyright >"$bundle/LICENSES/mingw-w64-runtime.txt"
sed 's/$/\r/' /usr/share/doc/gcc-mingw-w64-base/copyright >"$bundle/LICENSES/gcc-runtime.txt"

if [ -n "$sign_key" ]; then
  echo "== signing"
  for program in "$bundle"/*.exe; do
    osslsigncode sign -certs "$sign_cert" -key "$sign_key" -h sha256 \
      -n "Linecheck $version" ${timestamp_url:+-t "$timestamp_url"} \
      -in "$program" -out "$program.signed" >/dev/null
    mv "$program.signed" "$program"
  done
fi

# 4. The source of the third-party programs, as their licences ask.
sources="$stage/sources/$name-sources"
mkdir -p "$sources"
cp -r "$build/third-party/iperf-source" "$sources/iperf"
cp -r "$build/third-party/wget-source" "$sources/wget"
cp "$root"/packaging/windows/*.sh "$root"/packaging/windows/*.patch "$sources/"
sed 's/$/\r/' "$root/packaging/windows/SOURCES.txt" >"$sources/README.txt"

echo "== packing"
mkdir -p "$out_dir"
zip_name="$name-windows-x64.zip"
sources_name="$name-windows-x64-sources.zip"
python3 "$root/packaging/archive.py" zip "$out_dir/$zip_name" "$bundle"
python3 "$root/packaging/archive.py" zip "$out_dir/$sources_name" "$sources"
(cd "$out_dir" && sha256sum "$zip_name" "$sources_name" >SHA256SUMS.new && mv SHA256SUMS.new SHA256SUMS)
cat "$out_dir/SHA256SUMS"
