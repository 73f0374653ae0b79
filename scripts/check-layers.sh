#!/usr/bin/env bash
# Fails on an include that points up the layers: src/<layer>/ may include only its own layer and
# those below it. src/main.cpp assembles every layer and is not checked.
set -euo pipefail
cd "$(dirname "$0")/.."
layers="util wire access ops dispatch core ui"

status=0
for dir in src/*/; do
  name=$(basename "$dir")
  [[ " $layers " == *" $name "* ]] || { echo "$dir: not one of the layers ($layers)" >&2; status=1; }
done
find src -mindepth 2 -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.in' \) -print0 |
  xargs -0 awk -v layers="$layers" '
    BEGIN { n = split(layers, order, " "); for (i = 1; i <= n; i++) rank[order[i]] = i }
    match($0, /^[ \t]*#[ \t]*include[ \t]*"[^"\/]+\//) {
      split(FILENAME, path, "/"); own = path[2]
      target = substr($0, RSTART, RLENGTH); sub(/^[^"]*"/, "", target); sub(/\/$/, "", target)
      if ((target in rank) && rank[target] > rank[own]) {
        printf "%s:%d: %s includes %s, which is above it\n", FILENAME, FNR, own, target > "/dev/stderr"
        bad = 1
      }
    }
    END { exit bad }' || status=1
exit $status
