#!/usr/bin/env bash
# The manual page renders without a single warning and has the sections a
# reader looks for. groff exits 0 after a warning, so its standard error is
# what counts. Prints what is wrong and fails; exits 77 (skipped) where groff
# is not installed.
#   tools/check_manual_page.sh [PAGE]
set -euo pipefail
page=${1:-"$(dirname "$0")/../man/setupVT.1"}
if ! command -v groff >/dev/null; then
  echo "groff is not installed (Debian: groff-base): $page not checked"
  exit 77
fi
status=0
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1 >/dev/null) || status=1
if [ -n "$warnings" ]; then
  printf '%s\n' "$warnings"
  status=1
fi
for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" ENVIRONMENT FILES NOTES EXAMPLES; do
  if ! grep -Eq "^\.SH \"?$section\"?\$" "$page"; then
    echo "$page: no section $section"
    status=1
  fi
done
exit $status
