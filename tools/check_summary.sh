#!/usr/bin/env bash
# The closing line of make check: the counts that each tier recorded
# (tools/check_tier.sh), added up. A tier that recorded none (its build
# failed, and said so above) counts as one failure.
#   tools/check_summary.sh RESULTS_DIR TIER...
set -uo pipefail
dir=$1
shift
passed=0 failed=0 skipped=0
for tier in "$@"; do
  if [ -f "$dir/$tier" ]; then
    read -r p f s <"$dir/$tier"
  else
    echo "$tier: no tests ran (its build failed: see above)"
    p=0 f=1 s=0
  fi
  passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
done
line="$passed passed, $failed failed"
[ "$skipped" -gt 0 ] && line+=", $skipped skipped"
echo "$line"
[ "$failed" -eq 0 ]
