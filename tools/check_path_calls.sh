#!/usr/bin/env bash
# Every system call of src/ that takes a path is made in the files that own
# access by path: files/path_access.cpp (the walk by which root opens, and
# everything else that names a file) and files/path_checks.cpp (the checks of
# the Kylix directory). Prints each such call anywhere else, and fails if
# there is one. Comments and string literals are not looked at.
#   tools/check_path_calls.sh [SRC_DIR]
set -euo pipefail
src=${1:-"$(dirname "$0")/../src"}
owners=(files/path_access.cpp files/path_checks.cpp)
calls='open|open64|openat|openat2|creat|stat|stat64|lstat|lstat64|fstatat|fstatat64|statx|access|euidaccess|eaccess|faccessat|chmod|fchmodat|chown|lchown|fchownat|link|linkat|symlink|symlinkat|unlink|unlinkat|rename|renameat|renameat2|mkdir|mkdirat|mknod|mknodat|mkfifo|rmdir|remove|readlink|readlinkat|truncate|utime|utimes|utimensat|statfs|statvfs|realpath|opendir|fopen|freopen|chdir|chroot|execve|execv|execvp|dlopen|name_to_handle_at'
status=0
while IFS= read -r -d '' file; do
  relative=${file#"$src"/}
  for owner in "${owners[@]}"; do [ "$relative" = "$owner" ] && continue 2; done
  while IFS=: read -r line_number call; do
    echo "$relative:$line_number: calls $call(), which takes a path: only ${owners[*]} may"
    status=1
  done < <(sed -E 's://.*$::; s/"([^"\\]|\\.)*"/""/g' "$file" |
           grep -noE "(^|[^A-Za-z0-9_.>:])(::)?($calls)[[:space:]]*\(" |
           sed -E 's/^([0-9]+):[^A-Za-z_]*([A-Za-z0-9_]+)[[:space:]]*\($/\1:\2/')
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)
[ $status -eq 0 ] && echo "path calls: every call of $src that takes a path is in ${owners[*]}"
exit $status
