#!/bin/bash
# What `make bench` runs: checks that the tools the bench needs are there,
# then runs bench/bench.py. It installs nothing: where a tool is missing, it
# names the Debian packages to install and stops.
#   bash bench/run.sh PROGRAM BENCH_DIR [BASELINE]
# PROGRAM is the build of setupVT to measure, BASELINE another one to measure
# beside it; the inputs, the runs' directories and the report, RESULTS.md,
# go to BENCH_DIR.
set -euo pipefail
program=$1 dir=$2 baseline=${3:-}
export PATH=/usr/local/bin:/usr/bin:/bin # the tools as the bench starts them

missing=()
for tool in python3 git crudini strace sed; do
  command -v "$tool" >/dev/null || missing+=("$tool") # each tool's Debian package has its name
done
/usr/bin/time --version 2>&1 | grep -q GNU || missing+=(time) # GNU time, for peak memory
if ((${#missing[@]})); then
  echo "bench: ${missing[*]} missing; install with: apt-get install ${missing[*]}" >&2
  exit 1
fi
builds=("$program")
[[ -z $baseline ]] || builds+=("$baseline")
for build in "${builds[@]}"; do
  [[ -f $build && -x $build ]] || { echo "bench: $build is no executable file" >&2; exit 1; }
done
mkdir -p "$dir"
exec python3 "$(dirname "$0")/bench.py" "$program" "$dir" ${baseline:+--baseline "$baseline"}
