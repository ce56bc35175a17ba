#!/usr/bin/env bash
# Runs the end-to-end tests that a GoogleTest filter picks from one test
# program, with every run of setupVT under valgrind (harness/wrapper.h).
# Fails when a test fails or valgrind reports anything.
#
#   under_valgrind.sh VALGRIND TEST_PROGRAM FILTER
#
# Status 1 and standard error belong to the program and the tests compare
# them: valgrind reports into a fresh directory under /tmp (open to the
# unprivileged runs, wherever the build tree lies) and ends a run with a
# status the program never has. Leaks count where nothing
# points to the memory any more; what the run holds until its end does not.
set -u
valgrind=$1 program=$2 filter=$3

logs=$(mktemp -d "${TMPDIR:-/tmp}/setupvt-valgrind.XXXXXX") && chmod 1777 "$logs" || exit 1
trap 'rm -rf "$logs"' EXIT
export SETUPVT_WRAPPER="$valgrind -q --error-exitcode=97 --leak-check=full --show-leak-kinds=definite \
--errors-for-leak-kinds=definite --log-file=$logs/valgrind.%p"

# Another build under test (SETUPVT_PROGRAM: the i386 one) is first run
# once under valgrind alone, with no input: where valgrind cannot run it
# here (no libc6-dbg:i386, or a kernel that runs i386 programs only under an
# emulator, where valgrind's own i386 part cannot run either), the tests
# are skipped (status 77) with what valgrind said.
if [ -n "${SETUPVT_PROGRAM:-}" ]; then
  probe=$(mktemp -d "${TMPDIR:-/tmp}/setupvt-valgrind-probe.XXXXXX") || exit 1
  (cd "$probe" && "$valgrind" -q --error-exitcode=97 --log-file="$logs/probe" "$SETUPVT_PROGRAM" \
    </dev/null >/dev/null 2>&1)
  probe_status=$?
  rm -rf "$probe"
  if [ $probe_status -ne 97 ] && [ -s "$logs/probe" ]; then
    echo "skipped: valgrind cannot run $SETUPVT_PROGRAM here:"
    grep -m 3 . "$logs/probe"
    exit 77
  fi
fi

status=0
"$program" --gtest_filter="$filter" || status=1
for log in "$logs"/*; do
  [ -s "$log" ] || continue
  echo "== valgrind report: $log"
  cat "$log"
  status=1
done
exit $status
