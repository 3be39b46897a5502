#!/bin/bash
# Fails when a source folder includes a folder listed below it in the
# layout table of README.md, the one statement of the layering: the rows
# that name a library, lowest first. "vimu/..." names include/vimu/.
#   check_layers.sh SOURCE_DIR           check the tree at SOURCE_DIR
#   check_layers.sh --self-test SOURCE_DIR
#                                        check that an upward include planted
#                                        in a copy of the layout is caught
set -u

layers_of() {
  awk '/^## Layout/ { on = 1; next }
       /^## / { on = 0 }
       on && /^\| `[^`]+\/` \| `[^`]+` \|/ {
         match($0, /`[^`]+\/`/); print substr($0, RSTART + 1, RLENGTH - 3)
       }' "$1/README.md"
}

check() {
  local root=$1
  local -a layers
  mapfile -t layers < <(layers_of "$root")
  if (( ${#layers[@]} < 2 )); then
    echo "check_layers: no layout table of folders and libraries in $root/README.md" >&2
    return 2
  fi
  local -A rank
  local i
  for i in "${!layers[@]}"; do
    local name=${layers[$i]}
    [[ $name == include/vimu ]] && name=vimu
    rank[$name]=$i
  done
  local bad=0 file line target top
  local include_re='^([^:]+):[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]+)[">]'
  for i in "${!layers[@]}"; do
    local folder=${layers[$i]}
    [[ -d $root/$folder ]] || continue
    while IFS= read -r line; do
      [[ $line =~ $include_re ]] || continue
      file=${BASH_REMATCH[1]} target=${BASH_REMATCH[2]}
      top=${target%%/*}
      [[ $target == */* && -n ${rank[$top]+set} ]] || continue
      if (( rank[$top] > i )); then
        echo "${file#"$root"/} includes $target: ${layers[${rank[$top]}]}/ is a higher layer than $folder/ (listed below it in the layout of README.md)" >&2
        bad=1
      fi
    done < <(find "$root/$folder" -maxdepth 1 -type f \( -name '*.h' -o -name '*.cc' \) \
               -exec grep -HE '^[[:space:]]*#[[:space:]]*include' {} +)
  done
  return $bad
}

if [[ ${1:-} == --self-test ]]; then
  src=${2:?usage: check_layers.sh --self-test SOURCE_DIR}
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  cp "$src/README.md" "$tmp/"
  mkdir -p "$tmp/base" "$tmp/daemon"
  printf '#include "base/io.h"\n#include <vimu/result.h>\n' >"$tmp/daemon/loop.cc"
  printf '#include <cstdint>\n' >"$tmp/base/io.h"
  check "$tmp" || { echo "check_layers: a sound copy was refused" >&2; exit 1; }
  printf '#include <cstdint>\n  #include "daemon/loop.h"\n' >"$tmp/base/io.h"
  if check "$tmp" 2>/dev/null; then
    echo "check_layers: base/ including daemon/ went unnoticed" >&2
    exit 1
  fi
  exit 0
fi

check "${1:?usage: check_layers.sh SOURCE_DIR}"
