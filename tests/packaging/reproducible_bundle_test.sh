#!/usr/bin/env bash
# Two unsigned runs of the packaging scripts from the same commit, at two
# different paths, must give byte-identical bundles (the Windows zip, its
# sources zip, SHA256SUMS and the Linux tar.gz), and no program may carry
# either path.
#
# What it proves, and what not: the second run is in a clone of the commit
# elsewhere and compiles our programs without a compiler cache. The first is
# this checkout itself when it holds nothing that is not committed (it
# builds as it always does, its compiler cache included), or else another
# clone built without a cache. Because the second run compiles afresh, a
# path or a cached object that changed the bytes shows as a difference, so
# our programs' build and the packing are proven reproducible. iperf.exe and
# wget.exe are built once: each run takes them from THIRD_PARTY_DIR (or,
# failing that, the first builds them into a cache of the test's own, which
# the second then uses) only when their key matches, which proves the inputs
# identical (Debian's source version, the cross toolchain's package
# versions, the build scripts and patch), not that two builds of them give
# the same bytes.
#
#   reproducible_bundle_test.sh [THIRD_PARTY_DIR]
# It checks the commit HEAD: changes not committed are not in the clones.
set -euo pipefail

started=$SECONDS
root="$(cd "$(dirname "$0")/../.." && pwd)"
third_party="${1:-$root/build-package/third-party}"
commit="$(git -C "$root" rev-parse HEAD)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
if [ -z "$(git -C "$root" status --porcelain 2>/dev/null)" ]; then
  first=$root
else
  echo "note: the checkout has changes that are not committed; two clones build $commit"
  first=$work/a/linecheck
fi

# pack N CHECKOUT: run N of the packaging scripts, its log in run-N.log.
pack() {
  local n=$1 checkout=$2
  if [ "$checkout" = "$root" ]; then
    echo "== run $n: this checkout, $root, with its compiler cache"
  else
    echo "== run $n: a clone at $checkout, without a compiler cache"
    mkdir -p "$(dirname "$checkout")"
    git clone --quiet --no-checkout "$root" "$checkout"
    git -C "$checkout" checkout --quiet --detach "$commit"
    if [ -d "$third_party" ]; then
      mkdir -p "$checkout/build-package/third-party"
      for program in iperf wget; do
        cp -r "$third_party/$program.exe" "$third_party/$program.exe.stamp" \
          "$third_party/$program-source" "$checkout/build-package/third-party/" 2>/dev/null || true
      done
    fi
  fi
  (
    cd "$checkout"
    [ "$checkout" = "$root" ] || export CCACHE_DISABLE=1
    export LINECHECK_CACHE_DIR="$work/cache"
    bash scripts/package-windows.sh --test-server-url http://speedtest.example \
      --results-url http://results.example/raruzadizuvavavir.php "$work/out-$n"
    bash scripts/package-linux.sh "$work/out-$n"
  ) >"$work/run-$n.log" 2>&1 || {
    tail -n 40 "$work/run-$n.log" >&2
    echo "FAIL: the packaging scripts failed in run $n" >&2
    return 1
  }
  grep -h "taken from the cache\|is up to date\|^Built" "$work/run-$n.log" || true
}

second=$work/second-place/another-checkout-of-linecheck
if [ -d "$third_party" ]; then
  # Both runs take iperf and wget from THIRD_PARTY_DIR, so they run at once.
  pack 1 "$first" &
  first_run=$!
  pack 2 "$second" || { wait "$first_run" || true; exit 1; }
  wait "$first_run" || exit 1
else
  # The second run takes iperf and wget from the cache the first one fills.
  pack 1 "$first" || exit 1
  pack 2 "$second" || exit 1
fi

status=0
for file in "$work/out-1"/*; do
  name="$(basename "$file")"
  if cmp -s "$file" "$work/out-2/$name"; then
    echo "same bytes: $name"
  else
    echo "FAIL: $name differs between the two runs" >&2
    status=1
  fi
done
[ "$(find "$work/out-1" -mindepth 1 -maxdepth 1 | wc -l)" -eq 4 ] || {
  echo "FAIL: expected two zips, SHA256SUMS and the tar.gz: $(ls "$work/out-1")" >&2
  status=1
}
mkdir -p "$work/unpacked"
for archive in "$work/out-1"/*.zip; do python3 -m zipfile -e "$archive" "$work/unpacked"; done
tar -xzf "$work/out-1"/*.tar.gz -C "$work/unpacked"
# The checkout's own path may be short and common ("/src"), so only the
# programs are searched for it.
if grep -rl "$work" "$work/unpacked" ||
  find "$work/unpacked" -type f \( -name '*.exe' -o -perm -u+x \) -exec grep -l "$root/" {} +; then
  echo "FAIL: the files above carry a checkout's path" >&2
  status=1
fi
echo "reproducible bundle check took $((SECONDS - started)) s"
exit $status
