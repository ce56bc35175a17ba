#!/usr/bin/env bash
# Runs the end-to-end tests that a GoogleTest filter picks from one test
# program, with every run of setupVT under valgrind (harness/wrapper.h).
# Fails when a test fails or valgrind reports anything.
#
#   under_valgrind.sh VALGRIND LOG_DIR TEST_PROGRAM FILTER
#
# Status 1 and standard error belong to the program and the tests compare
# them: valgrind reports into LOG_DIR (open to the unprivileged runs) and
# ends a run with a status the program never has. Leaks count where nothing
# points to the memory any more; what the run holds until its end does not.
set -u
valgrind=$1 logs=$2 program=$3 filter=$4

rm -rf "$logs" && mkdir -p "$logs" && chmod 1777 "$logs" || exit 1
export SETUPVT_WRAPPER="$valgrind -q --error-exitcode=97 --leak-check=full --show-leak-kinds=definite \
--errors-for-leak-kinds=definite --log-file=$logs/valgrind.%p"

status=0
"$program" --gtest_filter="$filter" || status=1
for log in "$logs"/*; do
  [ -s "$log" ] || continue
  echo "== valgrind report: $log"
  cat "$log"
  status=1
done
exit $status
