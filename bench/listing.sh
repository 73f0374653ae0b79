#!/usr/bin/env bash
# Listing benchmark: fs.list at depth 4 of 501,111 entries from a hub on loopback; time to the whole
# reply, reply size, and the agent's resident memory before, at its peak and after.
#
#   bench/listing.sh [work-dir] [--rounds N]      (default: ${TMPDIR:-/tmp}/riruza-listing-bench)
#
# Builds a Release tree under the work folder and runs the agent under a private X server and keyring
# (it opens its window). BEFORE=<agent binary> measures that binary too, in turn with this tree's, in
# every round. The tree of entries is built once under the work folder and kept.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-${TMPDIR:-/tmp}/riruza-listing-bench}"
shift || true
build="$work/build"
mkdir -p "$work"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRIRUZA_TESTS=OFF -DRIRUZA_BENCH=ON >/dev/null
cmake --build "$build" -j3 --target listing_bench de-riruza >/dev/null
agents=()
if [[ -n "${BEFORE:-}" ]]; then agents+=("before=$BEFORE" "after=$build/bin/de-riruza"); else agents+=("$build/bin/de-riruza"); fi
exec "$here/tests/support/with-desktop.sh" "$build/bench/listing_bench" "$work" "${agents[@]}" "$@"
