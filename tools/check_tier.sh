#!/usr/bin/env bash
# One tier of make check: runs ctest in a build tree with everything it
# prints kept in TREE/ctest.log, shows the output of each failed test once,
# and ends with one line of counts, which it also records in RESULTS (as
# "passed failed skipped") for the closing line of make check.
#   tools/check_tier.sh NAME TREE RESULTS [ctest arguments...]
# SANITIZER_LOGS=DIR: each report left in DIR fails too, once.
# MORE_SKIPPED=N: N tests left out of this ctest run count as skipped.
set -uo pipefail
name=$1 tree=$2 results=$3
shift 3
log=$tree/ctest.log
(cd "$tree" && ctest --output-on-failure "$@") >"$log" 2>&1
status=$?

summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+$' "$log" | tail -n 1)
total=$(sed -E 's/.* out of ([0-9]+)$/\1/' <<<"$summary")
failed=$(sed -E 's/.*, ([0-9]+) tests? failed .*/\1/' <<<"$summary")
skipped=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$log")
if [ -z "$summary" ] && grep -q '^No tests were found' "$log" && [ $status -eq 0 ]; then
  total=0 failed=0
elif [ -z "$summary" ]; then
  # ctest did not get to run the tests: show why, and count that as one failure.
  tail -n 20 "$log"
  total=1 failed=1 skipped=0
fi
passed=$((total - failed - skipped))

# Each failed test: its name, how it ended, and what it printed.
sed -nE '/^The following tests FAILED:$/,/^[^[:space:]]/s/^[[:space:]]+[0-9]+ - (.*) \(([^()]*)\)$/\1\t\2/p' "$log" |
  awk -F '\t' -v last="$tree/Testing/Temporary/LastTest.log" '
    { why[$1] = $2; order[++n] = $1 }
    END {
      while ((getline line < last) > 0) {
        if (line ~ /^[0-9]+\/[0-9]+ Testing: /) { test = line; sub(/^[0-9]+\/[0-9]+ Testing: /, "", test); continue }
        if (line == "Output:" && test in why) { getline line < last; inside = 1; text = ""; continue }
        if (inside && line == "<end of output>") { inside = 0; output[test] = text; continue }
        if (inside) text = text line "\n"
      }
      for (i = 1; i <= n; ++i) printf "---- %s: %s\n%s", order[i], why[order[i]], output[order[i]]
    }'

reports=0
if [ -n "${SANITIZER_LOGS:-}" ]; then
  for report in "$SANITIZER_LOGS"/*; do
    [ -e "$report" ] || continue
    echo "---- sanitizer report $report (from the program under test)"
    cat "$report"
    reports=$((reports + 1))
  done
fi

failed=$((failed + reports))
skipped=$((skipped + ${MORE_SKIPPED:-0}))
mkdir -p "$(dirname "$results")"
echo "$passed $failed $skipped" >"$results"
line="$name: $passed passed, $failed failed"
[ "$skipped" -gt 0 ] && line+=", $skipped skipped"
echo "$line (all output: $log)"
[ "$failed" -eq 0 ] && [ "$status" -eq 0 ]
