#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer build and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tests
werror=OFF
[[ -n "${CI:-}" ]] && werror=ON
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Asan -DRIRUZA_WERROR=$werror >/dev/null
cmake --build build/test
cd build/test
ctest --output-on-failure -j "$(nproc)"
