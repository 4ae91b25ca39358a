#!/usr/bin/env bash
# What packaging/windows/built.sh does with a built third-party program:
# the check that it needs only Windows' own DLLs (check_windows_imports)
# passes a program that imports only those, and fails, saying why, for a
# program that needs a DLL of its own, a missing file, a text file and a
# Linux program; two packings that fill the cache with one key at once
# (keep_built) leave one whole copy and no staging directory.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=../../packaging/windows/built.sh
. "$root/packaging/windows/built.sh"
command -v x86_64-w64-mingw32-gcc >/dev/null || {
  echo "SKIPPED: no mingw-w64 compiler (scripts/install-deps.sh test)"
  exit 77
}
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

cd "$work"
printf '#include <windows.h>\nint main(void) { return (int)GetTickCount() & 0; }\n' >own.c
x86_64-w64-mingw32-gcc -O1 own.c -o own.exe
printf '__declspec(dllexport) int helper(void) { return 7; }\n' >helper.c
x86_64-w64-mingw32-gcc -shared helper.c -o helper.dll
printf '__declspec(dllimport) int helper(void);\nint main(void) { return helper(); }\n' >foreign.c
x86_64-w64-mingw32-gcc foreign.c helper.dll -o foreign.exe
echo "not a program" >text.exe
cp /usr/bin/true linux-program

check_windows_imports own.exe 2>own.err || fail "a program with Windows' own imports was refused: $(cat own.err)"
# program|what the refusal says
while IFS='|' read -r program says; do
  if check_windows_imports "$program" 2>"$program.err"; then
    fail "$program passed the check"
  elif ! grep -q "$says" "$program.err"; then
    fail "$program: the refusal does not say '$says': $(cat "$program.err")"
  fi
done <<'CASES'
foreign.exe|needs more than Windows' own libraries: helper.dll
missing.exe|cannot read the imports of missing.exe
text.exe|cannot read the imports of text.exe
linux-program|cannot read the imports of linux-program
CASES

# Two packings of one key at once, each with a program of its own bytes.
cache="$work/cache/windows-own-0123456789abcdef"
for n in 1 2; do
  mkdir -p "run-$n/out" "run-$n/work/package"
  echo "source $n" >"run-$n/work/package/own_1.dsc"
  { cat own.exe; echo "$n"; } >"run-$n/own.exe"
done
keep_built own run-1/own.exe run-1/out run-1/work 0123456789abcdef "$cache" &
first=$!
keep_built own run-2/own.exe run-2/out run-2/work 0123456789abcdef "$cache" &
second=$!
wait "$first" || fail "the first packing failed"
wait "$second" || fail "the second packing failed"
if ! cmp -s "$cache/own.exe" run-1/own.exe && ! cmp -s "$cache/own.exe" run-2/own.exe; then
  fail "the cache holds no whole copy of either program"
fi
n=$(tail -c 2 "$cache/own.exe" | head -c 1)
grep -qx "source $n" "$cache/own-source/own_1.dsc" || fail "the cache's source is not its program's"
leftovers=$(find "$work/cache" -mindepth 1 -maxdepth 1 -name '*.new*')
[ -z "$leftovers" ] || fail "staging left in the cache: $leftovers"
mkdir -p run-3
take_built own run-3 0123456789abcdef "$cache" >/dev/null || fail "take_built found nothing in the cache"
cmp -s run-3/own.exe "$cache/own.exe" || fail "take_built copied another program"

[ "$failures" -eq 0 ] || exit 1
echo "Windows' own imports pass; a foreign DLL, a missing file, text and a Linux program fail;"
echo "two packings of one key leave one whole copy in the cache"
