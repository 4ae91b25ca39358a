# shellcheck shell=bash
# Sourced by the bundle scripts: what every bundle of a commit shares.
# Needs root (the checkout). Sets:
#   version  the programs' version (VERSION's first line)
#   name     the bundle's folder, linecheck-VERSION
#   build    the packaging build directory (LINECHECK_PACKAGE_BUILD_DIR,
#            by default build-package/ of the checkout)
# and exports SOURCE_DATE_EPOCH (by default the commit's time), which fixes
# every time stamp in the bundles.
: "${root:?release.sh needs root, the checkout}"
version="$(head -n1 "$root/VERSION")"
# shellcheck disable=SC2034  # read by the scripts that source this file
name="linecheck-$version"
# shellcheck disable=SC2034
build="${LINECHECK_PACKAGE_BUILD_DIR:-$root/build-package}"
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH="$(git -C "$root" log -1 --format=%ct 2>/dev/null)" || {
    echo "not a git checkout: set SOURCE_DATE_EPOCH" >&2
    exit 2
  }
fi
export SOURCE_DATE_EPOCH
