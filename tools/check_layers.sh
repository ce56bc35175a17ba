#!/usr/bin/env bash
# The layers of src/ point one way: base/ includes only base/, files/
# includes base/ and files/, setup/ may include all three. Prints each
# include that climbs to a layer above its own file's, and fails if any.
#   tools/check_layers.sh [SRC_DIR]
set -euo pipefail
src=${1:-"$(dirname "$0")/../src"}
declare -A rank=([base]=0 [files]=1 [setup]=2)
status=0
while IFS= read -r -d '' file; do
  relative=${file#"$src"/}
  layer=${relative%%/*}
  if [ -z "${rank[$layer]+set}" ]; then
    echo "$relative: not in a layer (base, files, setup)"
    status=1
    continue
  fi
  line_number=0
  while IFS= read -r line; do
    line_number=$((line_number + 1))
    [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]*)\" ]] || continue
    included=${BASH_REMATCH[1]}
    target=${included%%/*}
    if [ "$target" = "$included" ] || [ -z "${rank[$target]+set}" ]; then
      echo "$relative:$line_number: includes \"$included\", which is in no layer"
      status=1
    elif [ "${rank[$target]}" -gt "${rank[$layer]}" ]; then
      echo "$relative:$line_number: includes \"$included\": $layer/ stands below $target/"
      status=1
    fi
  done <"$file"
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)
[ $status -eq 0 ] && echo "layers: every include of $src points down"
exit $status
