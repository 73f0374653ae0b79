#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer build and runs every test (warnings are errors under CI).
# CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL limit the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tests
werror=OFF
[[ -n "${CI:-}" ]] && werror=ON
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Asan -DRIRUZA_WERROR=$werror >/dev/null
cmake --build build/test
cd build/test
ctest --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}"
