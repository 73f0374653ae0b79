#!/usr/bin/env bash
# Memory benchmark: the agent's resident size and its answers to pings around one large hub frame
# (about 10 MB of small values in an fs.read's params: an array of zeros, then an object of keys).
#
#   bench/frame_memory.sh [work-dir] [rounds]      (default: ${TMPDIR:-/tmp}/riruza-frame-bench, 2)
#
# Builds a Release tree under the work folder and runs the agent under a private X server and keyring
# (it opens its window), started afresh for every round. BEFORE=<agent binary> measures that binary
# too, in turn with this tree's, in every round.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-${TMPDIR:-/tmp}/riruza-frame-bench}"
rounds="${2:-2}"
build="$work/build"
mkdir -p "$work"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRIRUZA_TESTS=OFF -DRIRUZA_BENCH=ON >/dev/null
cmake --build "$build" -j3 --target frame_memory de-riruza >/dev/null
agents=("$build/bin/de-riruza")
labels=("this tree")
if [[ -n "${BEFORE:-}" ]]; then agents=("$BEFORE" "$build/bin/de-riruza"); labels=(before after); fi
for ((round = 1; round <= rounds; ++round)); do
  for i in "${!agents[@]}"; do
    echo "== ${labels[$i]}, round $round"
    "$here/tests/support/with-desktop.sh" "$build/bench/frame_memory" "${agents[$i]}" "$work/run" 1
  done
done
