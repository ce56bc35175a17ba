#!/usr/bin/env bash
# make faults: each one-line fault of tests/faults/ put into a scratch copy
# of the tree, where the plain tier must then fail; a fault that every test
# passes is a hole in the tests. Prints a line a fault and what caught it,
# and fails where a fault was not caught or does not apply any more.
#   tools/run_faults.sh [SCRATCH_DIR]
# Each patch opens with a line that says what a user would see; git apply
# passes over it.
set -uo pipefail
source=$(cd "$(dirname "$0")/.." && pwd)
scratch=${1:-$source/build/faults}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

rm -rf "$scratch" && mkdir -p "$scratch"
(cd "$source" && git ls-files -z | xargs -0 tar -cf - --) | tar -xf - -C "$scratch" || exit 1
cd "$scratch" || exit 1
git init -q && git add -A && git -c user.name=faults -c user.email=faults@localhost commit -qm tree || exit 1
# The tree's build, once, without the i386 copies of the tests.
cmake -S . -B build -DSETUPVT_WERROR=ON >build.log 2>&1 && cmake --build build -j "$jobs" >>build.log 2>&1 ||
  { tail -n 30 build.log; echo "faults: the tree does not build"; exit 1; }

status=0
for patch in "$source"/tests/faults/*.patch; do
  name=$(basename "$patch" .patch)
  git checkout -q -- . && git clean -qfd -- src tests
  if ! git apply "$patch" 2>/dev/null; then
    echo "$name: DOES NOT APPLY"
    status=1
    continue
  fi
  if ! cmake --build build -j "$jobs" >build.log 2>&1; then
    echo "$name: caught by the build"
    continue
  fi
  (cd build && ctest -j "$jobs" -E '^(format|valgrind\.)' >ctest.log 2>&1)
  caught=$(sed -nE '/^The following tests FAILED:$/,/^[^[:space:]]/s/^[[:space:]]+[0-9]+ - ([^ ]*).*\((Failed|Timeout|[A-Za-z ]*Exception[^)]*|SEGFAULT|Subprocess aborted)\)$/\1/p' build/ctest.log | tr '\n' ' ')
  if [ -n "$caught" ]; then
    echo "$name: caught by $caught"
  else
    echo "$name: NOT CAUGHT ($(sed -n 1p "$patch"))"
    status=1
  fi
done
git checkout -q -- .
exit $status
