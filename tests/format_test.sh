#!/usr/bin/env bash
# The layout check fails on a file that clang-format-14 would lay out
# otherwise, and passes on one that it leaves as it is.
set -euo pipefail
check=$1
command -v clang-format-14 >/dev/null || { echo "clang-format-14 is not installed (Debian: clang-format-14)"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$(dirname "$check")/../.clang-format" "$dir/"
mkdir -p "$dir/src" "$dir/tests" "$dir/bench"
printf 'int f() { return 1; }\n' >"$dir/src/good.cpp"
bash "$check" "$dir" >/dev/null
printf 'int   f( ) {return 1;}\n' >"$dir/tests/bad.cpp"
if bash "$check" "$dir" >/dev/null; then
  echo "the check passed a file that clang-format-14 lays out otherwise"
  exit 1
fi
