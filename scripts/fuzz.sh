#!/usr/bin/env bash
# Runs one fuzz target with libFuzzer (clang) for a while, growing its corpus in fuzz-out/<name>.
# Usage: scripts/fuzz.sh <name> [seconds]      (names: the files fuzz/<name>.cpp)
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:?usage: scripts/fuzz.sh <name> [seconds]}
seconds=${2:-60}
scripts/install-deps.sh
for p in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed ||
    apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "$p"
done
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DRIRUZA_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined,fuzzer-no-link -g -O1" >/dev/null
cmake --build build/fuzz -j3 --target riruza
mkdir -p fuzz-out/"$name"
clang++ -std=c++20 -g -O1 -fsanitize=address,undefined,fuzzer -Isrc "fuzz/$name.cpp" build/fuzz/libriruza.a \
  build/fuzz/libriruza_asio.a $(pkg-config --libs libsecret-1 libgit2 re2 gtk+-3.0 webkit2gtk-4.1) -lssl -lcrypto \
  -o build/fuzz/"$name"
build/fuzz/"$name" -max_total_time="$seconds" fuzz-out/"$name" "fuzz/corpus/$name"
