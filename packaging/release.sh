# Sourced by the bundle scripts: what every bundle of a commit shares. Sets
# version, name (the bundle's folder), build (the packaging build
# directory) and exports SOURCE_DATE_EPOCH (by default the commit's time),
# which fixes every time stamp in the bundles. Needs $root.
version="$(head -n1 "$root/VERSION")"
name="linecheck-$version"
build="${LINECHECK_PACKAGE_BUILD_DIR:-$root/build-package}"
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH="$(git -C "$root" log -1 --format=%ct 2>/dev/null)" || {
    echo "not a git checkout: set SOURCE_DATE_EPOCH" >&2
    exit 2
  }
fi
export SOURCE_DATE_EPOCH
