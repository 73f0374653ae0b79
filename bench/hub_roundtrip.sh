#!/usr/bin/env bash
# Hub round-trip benchmark: fs.read answered by the real agent against a bare WebSocket echo of the
# same answer sizes, both through the same hub-side client on loopback.
#
#   bench/hub_roundtrip.sh [work-dir]        (default: ${TMPDIR:-/tmp}/riruza-hub-bench)
#
# Builds a Release tree under the work folder and runs the agent under a private X server and keyring
# (it opens its window).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-${TMPDIR:-/tmp}/riruza-hub-bench}"
build="$work/build"
mkdir -p "$work"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRIRUZA_TESTS=OFF -DRIRUZA_BENCH=ON >/dev/null
cmake --build "$build" -j3 --target hub_roundtrip de-riruza >/dev/null
exec "$here/tests/support/with-desktop.sh" "$build/bench/hub_roundtrip" "$build/bin/de-riruza" "$work/run"
