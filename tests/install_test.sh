#!/usr/bin/env bash
# make install puts the program, its manual page and its licence where a
# distribution looks for them, below the prefix; here a prefix in a
# directory of the test's own.
#   tests/install_test.sh CMAKE BUILD_DIR
set -euo pipefail
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$1" --install "$2" --prefix "$prefix" >/dev/null
status=0
for file in bin/setupVT share/man/man1/setupVT.1 share/doc/setupVT/LICENSE; do
  [ -f "$prefix/$file" ] || { echo "make install left out $file"; status=1; }
done
[ -x "$prefix/bin/setupVT" ] || { echo "bin/setupVT is not executable"; status=1; }
exit $status
