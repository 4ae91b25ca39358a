#!/usr/bin/env bash
# Two unsigned runs of the packaging scripts from the same commit, in two
# clones of this checkout at different paths, must give byte-identical
# bundles (the Windows zip, its sources zip, SHA256SUMS and the Linux
# tar.gz), and no program may carry either clone's path.
#
# What it proves, and what not: our programs are compiled twice, once in
# each clone, without a compiler cache, so their build and the packing are
# proven reproducible. iperf.exe and wget.exe are built once: each clone
# takes them from THIRD_PARTY_DIR (or, failing that, the first clone
# builds them into a cache of the test's own, which the second then uses)
# only when their key matches, which proves the inputs identical (Debian's
# source version, the cross toolchain's package versions, the build scripts
# and patch), not that two builds of them give the same bytes.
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
if ! git -C "$root" diff --quiet HEAD 2>/dev/null; then
  echo "note: the checkout has changes that are not committed; the clones build $commit"
fi

n=0
for checkout in "$work/a/linecheck" "$work/second-place/another-checkout-of-linecheck"; do
  n=$((n + 1))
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
  echo "== clone $n: $checkout"
  (
    cd "$checkout"
    export CCACHE_DISABLE=1 LINECHECK_CACHE_DIR="$work/cache"
    bash scripts/package-windows.sh --test-server-url http://speedtest.example \
      --results-url http://results.example/raruzadizuvavavir.php "$work/out-$n"
    bash scripts/package-linux.sh "$work/out-$n"
  ) >"$work/run-$n.log" 2>&1 || {
    tail -n 40 "$work/run-$n.log" >&2
    echo "FAIL: the packaging scripts failed in clone $n" >&2
    exit 1
  }
  grep -h "taken from the cache\|is up to date\|^Built" "$work/run-$n.log" || true
done

status=0
for file in "$work/out-1"/*; do
  name="$(basename "$file")"
  if cmp -s "$file" "$work/out-2/$name"; then
    echo "same bytes: $name"
  else
    echo "FAIL: $name differs between the two clones" >&2
    status=1
  fi
done
[ "$(ls "$work/out-1" | wc -l)" -eq 4 ] || {
  echo "FAIL: expected two zips, SHA256SUMS and the tar.gz: $(ls "$work/out-1")" >&2
  status=1
}
mkdir -p "$work/unpacked"
for archive in "$work/out-1"/*.zip; do python3 -m zipfile -e "$archive" "$work/unpacked"; done
tar -xzf "$work/out-1"/*.tar.gz -C "$work/unpacked"
if grep -rl "$work" "$work/unpacked"; then
  echo "FAIL: the files above carry a clone's path" >&2
  status=1
fi
echo "reproducible bundle check took $((SECONDS - started)) s"
exit $status
