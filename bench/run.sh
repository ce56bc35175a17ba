#!/bin/bash
# Benchmarks setupVT side by side with the tools a user would use instead.
# Usage: bash bench/run.sh [BUILD_DIR [BASELINE [NO_JOURNAL]]]
#   (what `make bench [BASELINE=path/to/setupVT] [NO_JOURNAL=path/to/setupVT]`
#   runs; an empty argument gives no build)
#
# BASELINE, where given, is another setupVT binary (an earlier build, say);
# NO_JOURNAL one built without the undo journal, whose changing runs the
# journal's target compares with setupVT's. Every hyperfine call that times
# setupVT runs each given one too, as one more command on the same input
# after the same preparation, GNU time measures its peak memory, and the
# report shows its figures beside setupVT's and names it at its top
# (bench/bench.py --baseline, --no-journal).
#
# Needs hyperfine (timing), GNU time (peak memory), crudini (a peer) and
# strace (the time a run spends in fsync and fdatasync); each is installed
# from the Debian archive when it is missing. Inputs are made
# deterministically under BUILD_DIR/bench; the tables are printed and written
# to bench/RESULTS.md. For a quick look at small sizes, written elsewhere:
#   BENCH_SIZES=1 BENCH_RUNS=3 BENCH_OUT=/tmp/results.md bash bench/run.sh build
# (see the head of bench/bench.py).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:-build}
baseline=${2:-}
no_journal=${3:-}

if [[ ! -x $build/setupVT ]]; then
    echo "bench: $build/setupVT not found; build it first (make)" >&2
    exit 1
fi
if [[ -n $baseline && ! ( -f $baseline && -x $baseline ) ]]; then
    echo "bench: the baseline $baseline is no executable file" >&2
    exit 1
fi
if [[ -n $no_journal && ! ( -f $no_journal && -x $no_journal ) ]]; then
    echo "bench: the build without a journal $no_journal is no executable file" >&2
    exit 1
fi

# Install what is missing, with one apt-get update before the first install.
updated=no
need() { # need COMMAND-TEST PACKAGE
    if ! eval "$1" >/dev/null 2>&1; then
        if [[ $(id -u) -ne 0 ]]; then
            echo "bench: package '$2' is missing; install it (apt-get install $2)" >&2
            exit 1
        fi
        if [[ $updated == no ]]; then
            apt-get update -qq
            updated=yes
        fi
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$2" >/dev/null
    fi
}
need 'command -v hyperfine' hyperfine
need '/usr/bin/time --version 2>&1 | grep -q GNU' time
need 'command -v crudini' crudini
need 'command -v git' git
need 'command -v strace' strace

python=
for p in python3 /usr/bin/python3; do
    if command -v "$p" >/dev/null 2>&1 && "$p" -c 'import configparser' 2>/dev/null; then
        python=$("$p" -c 'import sys; print(sys.executable)')
        break
    fi
done
if [[ -z $python ]]; then
    need 'command -v /usr/bin/python3' python3
    python=/usr/bin/python3
fi

exec "$python" "$here/bench.py" --build "$build" --python "$python" --time /usr/bin/time \
    ${baseline:+--baseline "$baseline"} ${no_journal:+--no-journal "$no_journal"}
