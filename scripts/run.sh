#!/usr/bin/env bash
# Installs what is missing, builds the agent, installs it under build/release/prefix and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DRIRUZA_TESTS=OFF >/dev/null
cmake --build build/release
cmake --install build/release --prefix build/release/prefix >/dev/null
exec build/release/prefix/bin/de-riruza "$@"
