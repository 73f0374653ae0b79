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

# The targets exercise the parsers and the access rules, not the runtime: build the layers up to ops only.
# (clang 14 cannot build the coroutine-heavy runtime files with sanitizers on.)
out=build/fuzz
mkdir -p "$out/obj" fuzz-out/"$name"
flags=(-std=c++20 -g -O1 -fsanitize=address,undefined,fuzzer-no-link -Isrc
  -DRIRUZA_GIT_EMAIL='"bridge@orvanta.local"' -DRIRUZA_CLOUD_HOST='"hub.example.invalid"'
  $(pkg-config --cflags libsecret-1 libgit2 re2 gtk+-3.0))
objs=()
for src in src/util/*.cpp src/wire/*.cpp src/access/*.cpp src/ops/*.cpp; do
  [[ $src == src/util/asio_impl.cpp ]] && continue
  obj="$out/obj/$(echo "$src" | tr / _).o"
  if [[ ! -f $obj || $src -nt $obj ]]; then
    clang++ "${flags[@]}" -c "$src" -o "$obj" 2>/dev/null || { echo "skipping $src (clang cannot build it here)"; continue; }
  fi
  objs+=("$obj")
done
clang++ "${flags[@]/fuzzer-no-link/fuzzer}" "fuzz/$name.cpp" "${objs[@]}" \
  $(pkg-config --libs libsecret-1 libgit2 re2 gtk+-3.0) -lssl -lcrypto -o "$out/$name"
"$out/$name" -max_total_time="$seconds" fuzz-out/"$name" "fuzz/corpus/$name"
