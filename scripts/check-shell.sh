#!/usr/bin/env bash
# Fails when a shell script of the tree does not pass shellcheck (Debian's
# package; .shellcheckrc holds the project's few exceptions): every tracked
# *.sh and every tracked file whose first line starts bash or sh.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v shellcheck >/dev/null || {
  echo "shellcheck is not installed: run scripts/install-deps.sh test" >&2
  exit 1
}
scripts=()
while IFS= read -r -d '' file; do
  [ -f "$file" ] || continue
  case $file in
    *.sh) scripts+=("$file") ;;
    *) if head -n1 "$file" | grep -Eq '^#!(/usr/bin/env |/bin/|/usr/bin/)(ba)?sh( |$)'; then scripts+=("$file"); fi ;;
  esac
done < <(git ls-files -z)
shellcheck -x "${scripts[@]}"
echo "shell: ${#scripts[@]} scripts clean"
