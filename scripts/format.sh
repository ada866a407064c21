#!/usr/bin/env bash
# Applies .clang-format to every C++ source and header that git tracks, or
# with --check changes nothing and fails, naming each file that differs.
#
#   scripts/format.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-clang-format-14}
command -v "$clang_format" >/dev/null || clang_format=clang-format
version=$("$clang_format" --version)
[[ $version == *"version 14."* ]] ||
  echo "format: the style is fixed with clang-format 14; this is: $version" >&2

# Tracked files and new ones not yet added (ignored ones such as build/ stay out).
files=()
while IFS= read -r -d '' file; do
  [ -f "$file" ] && files+=("$file")  # a tracked file may be deleted but not yet staged
done < <(git ls-files -z --cached --others --exclude-standard -- '*.h' '*.cpp')
[ ${#files[@]} -gt 0 ] || { echo "format: no C++ files found" >&2; exit 1; }

if [ "${1:-}" = --check ]; then
  if ! report=$("$clang_format" --dry-run --Werror "${files[@]}" 2>&1); then
    differing=$(sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$report" |
      sort -u)
    [ -n "$differing" ] || differing=$report  # clang-format failed otherwise: show why
    echo "format: these files differ from .clang-format (\`make format\` fixes them):" >&2
    echo "$differing" >&2
    exit 1
  fi
  echo "format: ${#files[@]} files match .clang-format"
else
  "$clang_format" -i "${files[@]}"
fi
