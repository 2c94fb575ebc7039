#!/usr/bin/env bash
# Checks that every C/C++ file changed since the commit named in
# .ci/format-base is clang-format clean (the repository's .clang-format).
# Files older than the base are left as they are until someone touches
# them, so the check never asks for a whole-tree reformat.
#
# "Changed" means added, modified, renamed or copied between the base and
# the work tree (committed or not), plus files not yet added to git; a
# renamed file counts even when its content did not change. Deleted files
# are not checked. The generated tables (*.inc, written by the vector and
# known-answer scripts) are not checked either.
#
#   scripts/check_format.sh          # list the files that are not clean; exit 1 if any
#   scripts/check_format.sh --fix    # run clang-format -i on those files
#
# CLANG_FORMAT names the binary (default: clang-format).
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
case "${1:-}" in
  "") ;;
  --fix) fix=1 ;;
  *) echo "usage: $0 [--fix]" >&2; exit 2 ;;
esac

clang_format="${CLANG_FORMAT:-clang-format}"
if ! command -v "$clang_format" >/dev/null; then
  echo "check_format: $clang_format not found (Debian package clang-format)" >&2
  exit 2
fi

base="$(sed -e 's/#.*//' -e 's/[[:space:]]//g' .ci/format-base | grep -m1 . || true)"
if [ -z "$base" ] || ! git rev-parse -q --verify "$base^{commit}" >/dev/null; then
  echo "check_format: the base commit '$base' named in .ci/format-base is not in this clone" \
       "(a shallow clone needs: git fetch --unshallow)" >&2
  exit 2
fi

mapfile -t files < <(
  {
    git diff --name-only --diff-filter=ACMR -M "$base" --
    git ls-files --others --exclude-standard
  } | grep -E '\.(c|cc|cpp|cxx|h|hh|hpp)$' | sort -u
)

bad=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  if ! "$clang_format" --dry-run -Werror "$f" >/dev/null 2>&1; then
    bad+=("$f")
  fi
done

if [ ${#bad[@]} -eq 0 ]; then
  echo "check_format: ${#files[@]} changed C/C++ files since $base, all clang-format clean"
  exit 0
fi

if [ "$fix" -eq 1 ]; then
  "$clang_format" -i "${bad[@]}"
  printf 'check_format: formatted %s\n' "${bad[@]}"
  exit 0
fi

echo "check_format: ${#bad[@]} of ${#files[@]} C/C++ files changed since $base are not clang-format clean:" >&2
printf '  %s\n' "${bad[@]}" >&2
echo "fix them with: scripts/check_format.sh --fix  (or clang-format -i FILE...)" >&2
exit 1
