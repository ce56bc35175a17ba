#!/usr/bin/env bash
# The manual-page check fails on a page that groff only warns about (and
# still exits 0 for), and on a page that lacks a section.
set -euo pipefail
check=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
command -v groff >/dev/null || { echo "groff is not installed (Debian: groff-base)"; exit 77; }
good="$dir/good.1"
{
  echo '.TH GOOD 1'
  for section in NAME SYNOPSIS DESCRIPTION '"EXIT STATUS"' ENVIRONMENT FILES NOTES EXAMPLES; do
    printf '.SH %s\ntext\n' "$section"
  done
} >"$good"
bash "$check" "$good" >/dev/null

sed 's/^text$/\\(xx text/' "$good" >"$dir/warns.1"
groff -man -Tutf8 -z "$dir/warns.1" 2>/dev/null || { echo "groff itself failed on a warning"; exit 1; }
if bash "$check" "$dir/warns.1" >/dev/null; then
  echo "the check passed a page that groff warns about"; exit 1
fi
grep -v '^\.SH NOTES' "$good" >"$dir/short.1"
if output=$(bash "$check" "$dir/short.1"); then
  echo "the check passed a page without NOTES"; exit 1
fi
[ "$output" = "$dir/short.1: no section NOTES" ] || { echo "unexpected: $output"; exit 1; }
echo "manual page: a warning and a missing section fail the check"
