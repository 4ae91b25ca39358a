#!/usr/bin/env bash
# The bundle's check that a Windows program needs only Windows' own DLLs
# (check_windows_imports, packaging/windows/built.sh): it passes a program
# that imports only those, and fails, saying why, for a program that needs
# a DLL of its own, a missing file, a text file and a Linux program.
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

[ "$failures" -eq 0 ] || exit 1
echo "Windows' own imports pass; a foreign DLL, a missing file, text and a Linux program fail"
