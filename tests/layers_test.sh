#!/usr/bin/env bash
# The layer check fails on an include that climbs, naming file, line and
# header, and passes the includes that point down.
set -euo pipefail
check=$1
src=$(mktemp -d)
trap 'rm -rf "$src"' EXIT
mkdir -p "$src/base" "$src/files" "$src/setup"
printf '#include "base/errors.h"\n' >"$src/base/errors.cpp"
printf '#include "base/errors.h"\n#include "files/paths.h"\n' >"$src/files/paths.cpp"
printf '#include "base/errors.h"\n#include "files/paths.h"\n#include "setup/run.h"\n' >"$src/setup/run.cpp"
bash "$check" "$src" >/dev/null

printf '#include "base/errors.h"\n#include "setup/run.h"\n' >"$src/files/paths.cpp"
printf '#include "files/paths.h"\n' >"$src/base/errors.cpp"
if output=$(bash "$check" "$src"); then
  echo "the check passed includes that climb"; exit 1
fi
expected='base/errors.cpp:1: includes "files/paths.h": base/ stands below files/
files/paths.cpp:2: includes "setup/run.h": files/ stands below setup/'
if [ "$output" != "$expected" ]; then
  printf 'expected:\n%s\ngot:\n%s\n' "$expected" "$output"; exit 1
fi
echo "layers: a climbing include is named"
