#!/usr/bin/env bash
# Memory benchmark: the agent's resident size before, at the peak of and after rounds of eight
# listings of a 100,000-entry folder.
#
#   bench/reply_memory.sh [work-dir] [rounds]      (default: ${TMPDIR:-/tmp}/riruza-memory-bench, 3)
#
# Builds a Release tree under the work folder and runs the agent under a private X server and keyring
# (it opens its window). AGENT=<binary> measures another build of the agent instead.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-${TMPDIR:-/tmp}/riruza-memory-bench}"
build="$work/build"
mkdir -p "$work"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRIRUZA_TESTS=OFF -DRIRUZA_BENCH=ON >/dev/null
cmake --build "$build" -j3 --target reply_memory de-riruza >/dev/null
exec "$here/tests/support/with-desktop.sh" "$build/bench/reply_memory" "${AGENT:-$build/bin/de-riruza}" "$work/run" "${2:-3}"
