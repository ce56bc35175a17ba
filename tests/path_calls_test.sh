#!/usr/bin/env bash
# The path-call check fails on a call that takes a path outside the files
# that own access by path, naming file, line and call, and passes calls in
# those files, calls of other names, members, comments and strings.
set -euo pipefail
check=$1
src=$(mktemp -d)
trap 'rm -rf "$src"' EXIT
mkdir -p "$src/base" "$src/files" "$src/setup"
printf 'int fd = ::openat(AT_FDCWD, path, flags);\nlstat(path, &entry);\n' >"$src/files/path_access.cpp"
printf 'return euidaccess(path.c_str(), F_OK) == 0;\n' >"$src/files/path_checks.cpp"
printf '// open(O_WRONLY | O_CREAT) as safe_open() does it\nint fd = safe_open(p, 0, 0);\nfile.open("x");\nfstat(fd, &s);\nraise("stat(");\n' \
  >"$src/files/text_file.cpp"
bash "$check" "$src" >/dev/null

printf 'struct stat s;\nif (stat(path, &s) != 0) return;\n' >"$src/setup/run.cpp"
printf 'const int fd = ::open("/", O_PATH);\n  unlinkat (holder, name, 0);\n' >"$src/base/errors.cpp"
if output=$(bash "$check" "$src"); then
  echo "the check passed calls that take a path"; exit 1
fi
expected='base/errors.cpp:1: calls open(), which takes a path: only files/path_access.cpp files/path_checks.cpp may
base/errors.cpp:2: calls unlinkat(), which takes a path: only files/path_access.cpp files/path_checks.cpp may
setup/run.cpp:2: calls stat(), which takes a path: only files/path_access.cpp files/path_checks.cpp may'
if [ "$output" != "$expected" ]; then
  printf 'expected:\n%s\ngot:\n%s\n' "$expected" "$output"; exit 1
fi
echo "path calls: a call that takes a path elsewhere is named"
