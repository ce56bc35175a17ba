#!/usr/bin/env bash
# Every C++ file of src/, tests/ and bench/ stands as clang-format 14 lays it
# out by .clang-format (other versions lay out differently, so only 14
# counts). Names the files that do not and fails; exits 77 (skipped) where
# clang-format-14 is not installed.
#   tools/check_format.sh [PROJECT_DIR]
set -euo pipefail
top=${1:-"$(dirname "$0")/.."}
cd "$top"
if ! command -v clang-format-14 >/dev/null; then
  echo "clang-format-14 is not installed (Debian: clang-format-14): the layout is not checked"
  exit 77
fi
mapfile -t files < <(find src tests bench -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
if ! report=$(clang-format-14 --style=file --dry-run -Werror "${files[@]}" 2>&1); then
  printf '%s\n' "$report" | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u |
    sed 's/.*/not laid out as clang-format-14 lays it out: & (clang-format-14 -i &)/'
  exit 1
fi
