#!/usr/bin/env bash
# Runs a command (a build, say) with everything it prints written to LOG,
# and shows its errors (or, where none is marked, its end) only when it fails.
#   tools/quietly.sh LOG COMMAND [ARGUMENT...]
set -uo pipefail
log=$1
shift
mkdir -p "$(dirname "$log")"
"$@" >"$log" 2>&1
status=$?
if [ $status -ne 0 ]; then
  errors=$(grep -E -A5 '(: (fatal )?error|CMake Error)' "$log" | head -n 60)
  if [ -n "$errors" ]; then echo "$errors"; else tail -n 40 "$log"; fi
  echo "failed: $*; all of its output: $log"
fi
exit $status
