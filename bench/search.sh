#!/usr/bin/env bash
# Search benchmark: the agent's walks against ripgrep on the Linux 6.1 source tree.
#
#   bench/search.sh [work-dir]        (default: ${TMPDIR:-/tmp}/riruza-search-bench)
#
# Needs the Debian package linux-source-6.1 (/usr/src/linux-source-6.1.tar.xz) and ripgrep. The tree is
# unpacked once into the work folder, made a git repository, and its root .gitignore loses its last two
# lines (which would hide everything). Each side runs single-threaded; RUNS rounds (default 3) follow
# a warm-up that fills the page cache, and in each round every walk is timed once on each side, one
# after the other, so that a busy machine weighs on all sides alike. BEFORE=<search_bench binary of
# another build> times that build too, in turn with this one. Prints the best wall and CPU times, the
# ratios to ripgrep (best over best, then the range of the rounds' own ratios) and whether the result
# sets agree (files that are not valid UTF-8 are left out of the content comparison: the agent skips
# them). JOBS (default 2) bounds the build's parallel jobs.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-${TMPDIR:-/tmp}/riruza-search-bench}"
runs="${RUNS:-3}"
tarball=/usr/src/linux-source-6.1.tar.xz
tree="$work/linux-source-6.1"
build="$work/build"

command -v rg >/dev/null || { echo "ripgrep (rg) is needed" >&2; exit 1; }
[[ -f "$tarball" ]] || { echo "$tarball is missing: apt-get install linux-source-6.1" >&2; exit 1; }

if [[ ! -d "$tree/.git" ]]; then
  mkdir -p "$work"
  rm -rf "$tree"
  echo "unpacking $tarball into $work ..." >&2
  tar -xJf "$tarball" -C "$work"
  git -C "$tree" init -q
  head -n -2 "$tree/.gitignore" > "$tree/.gitignore.new"
  mv "$tree/.gitignore.new" "$tree/.gitignore"
fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRIRUZA_TESTS=OFF -DRIRUZA_BENCH=ON \
  "${launcher[@]}" >/dev/null
cmake --build "$build" -j"${JOBS:-2}" --target search_bench >/dev/null
sides=(after)
declare -A bench_of=([after]="$build/bench/search_bench")
if [[ -n "${BEFORE:-}" ]]; then
  [[ -x "$BEFORE" ]] || { echo "BEFORE=$BEFORE is not a program" >&2; exit 1; }
  sides=(before after)
  bench_of[before]="$BEFORE"
fi

out="$work/results"
rm -rf "$out"
mkdir -p "$out"
# ripgrep must see the same rules as the agent's walker: no user configuration, no global git excludes.
empty_home="$out/home"
mkdir -p "$empty_home"
export HOME="$empty_home" XDG_CONFIG_HOME="$empty_home" RIPGREP_CONFIG_PATH=
# The folder names the agent never walks; hidden ones (.git, .qx, .trash) are hidden to ripgrep too.
excludes=(-g '!**/node_modules' -g '!**/target' -g '!**/dist' -g '!**/build' -g '!**/out')
rg_common=(--no-config -j1 "${excludes[@]}")

took() {  # "<wall> <CPU>" seconds of one run of a command, its output discarded into a file
  /usr/bin/time -f '%e %U %S' -o "$out/time.tmp" "$@" > "$out/run.tmp" || [[ $? -eq 1 ]]
  # The last line: a status other than 0 is reported on a line before it.
  awk 'END { printf "%.3f %.3f", $1, $2 + $3 }' "$out/time.tmp"
}

cd "$tree"
rg "${rg_common[@]}" --files > /dev/null  # warm-up

walks=(name content nomatch suggest)
declare -A rg_args=(
  [name]="--files -g *.dts"
  [content]="--no-mmap -n -i -m5 EXPORT_SYMBOL_GPL"
  [nomatch]="--no-mmap -n -i -m5 EXPORT_SYMBOL_GPL_NOWHERE"
  [suggest]="--files"
)
# times: one line per round, walk and side: "<walk> <side> <wall seconds> <CPU seconds>"; the agent's
# side measures its own walk (without the program's start), ripgrep's is the whole process. CPU time
# (user and system) weighs less on a machine that other work keeps busy.
: > "$out/times.txt"
for side in "${sides[@]}"; do mkdir -p "$out/run-$side"; done
for round in $(seq "$runs"); do
  for walk in "${walks[@]}"; do
    read -r -a args <<< "${rg_args[$walk]}"
    echo "$walk rg $(took rg "${rg_common[@]}" "${args[@]}")" >> "$out/times.txt"
    # The sides take turns at going first.
    order=("${sides[@]}")
    if (( round % 2 == 0 )); then order=($(printf '%s\n' "${sides[@]}" | tac)); fi
    for side in "${order[@]}"; do
      BENCH_ONLY=$walk "${bench_of[$side]}" "$tree" "$out/run-$side" 1 > "$out/run.tmp"
      echo "$walk $side $(awk '{ print $2, $4 }' "$out/run.tmp")" >> "$out/times.txt"
    done
  done
done

rg "${rg_common[@]}" --files -g '*.dts' | sort > "$out/rg-names.txt"
rg "${rg_common[@]}" --files | sort > "$out/rg-files.txt"
rg "${rg_common[@]}" --no-mmap -n -i EXPORT_SYMBOL_GPL_NOWHERE > "$out/rg-nomatch.txt" || true

# ripgrep's first five matches per file (it counts lines, the agent counts matches), as path:line:start,
# and the files it could only report as raw bytes.
rg "${rg_common[@]}" --json -i EXPORT_SYMBOL_GPL | /usr/bin/python3 -c '
import json, sys
count, bytes_files = {}, set()
with open(sys.argv[1], "w") as out:
    for line in sys.stdin:
        j = json.loads(line)
        if j["type"] != "match":
            continue
        d = j["data"]
        path = d["path"].get("text")
        if path is None or "text" not in d["lines"]:
            bytes_files.add(path or "<non-UTF-8 path>")
            continue
        for sm in d["submatches"]:
            if count.get(path, 0) >= 5:
                break
            count[path] = count.get(path, 0) + 1
            out.write("%s:%d:%d\n" % (path, d["line_number"], sm["start"]))
with open(sys.argv[2], "w") as f:
    f.write("".join(p + "\n" for p in sorted(bytes_files)))
' "$out/rg-content.unsorted" "$out/rg-non-utf8.txt"
sort "$out/rg-content.unsorted" > "$out/rg-content.txt"

# What each side found, in one more untimed pass.
for side in "${sides[@]}"; do
  mkdir -p "$out/$side"
  "${bench_of[$side]}" "$tree" "$out/$side" 1 > /dev/null
  for f in names content nomatch files; do sort -o "$out/$side/$f.txt" "$out/$side/$f.txt"; done
done
# Files ripgrep reports as raw bytes are not valid UTF-8: the agent skips them by design. Symbolic
# links are entries of the agent's walk (read when they lead inside the root) while ripgrep passes
# over them unless it follows links: they are set aside and counted.
/usr/bin/python3 -c '
import os, sys
tree, out, sides = sys.argv[1], sys.argv[2], sys.argv[3:]
skip = set(open(out + "/rg-non-utf8.txt").read().split("\n")) - {""}
lines = [l for l in open(out + "/rg-content.txt") if l.rsplit(":", 2)[0] not in skip]
open(out + "/rg-content-utf8.txt", "w").writelines(lines)
for side in sides:
    for name in ("names", "content", "files"):
        kept, links = [], set()
        for l in open("%s/%s/%s.txt" % (out, side, name)):
            path = l.rstrip("\n").rsplit(":", 2)[0] if name == "content" else l.rstrip("\n")
            (links.add(path) if os.path.islink(os.path.join(tree, path)) else kept.append(l))
        open("%s/%s/%s.txt" % (out, side, name), "w").writelines(kept)
        open("%s/%s/%s-links.txt" % (out, side, name), "w").writelines(p + "\n" for p in sorted(links))
' "$tree" "$out" "${sides[@]}"

# "<" lines are the agent's alone, ">" lines ripgrep's alone; the first few go to standard error.
same() {
  if cmp -s "$1" "$2"; then echo "equal"; return; fi
  diff "$1" "$2" | grep '^[<>]' | head -5 | sed "s|^|  $(basename "$(dirname "$1")")/$(basename "$1"): |" >&2
  echo "DIFFERENT ($(diff "$1" "$2" | grep -c '^[<>]') lines differ)"
}
results() {  # side walk
  local d="$out/$1" links
  case $2 in
    name) links=$(wc -l < "$d/names-links.txt")
      echo "$(same "$d/names.txt" "$out/rg-names.txt"); $links links set aside" ;;
    content) links=$(wc -l < "$d/content-links.txt")
      echo "$(same "$d/content.txt" "$out/rg-content-utf8.txt"); $links links set aside;" \
        "$(wc -l < "$out/rg-non-utf8.txt") non-UTF-8 files left out" ;;
    nomatch) if [[ ! -s "$d/nomatch.txt" && ! -s "$out/rg-nomatch.txt" ]]; then echo "equal: none"; else
      echo "DIFFERENT ($(wc -l < "$d/nomatch.txt") matches, ripgrep $(wc -l < "$out/rg-nomatch.txt") lines)"; fi ;;
    suggest) links=$(wc -l < "$d/files-links.txt")
      echo "file sets $(same "$d/files.txt" "$out/rg-files.txt"); $links links set aside" ;;
  esac
}

# Per walk: ripgrep's best time, then per side its best time, best over ripgrep's best, and the
# lowest and highest of the rounds' ratios; field 3 of the times is wall time, field 4 CPU time.
summary() {  # walk side field
  awk -v w="$1" -v s="$2" -v f="$3" '
    $1 == w && $2 == "rg" { rg[++n] = $f; if (!best_rg || $f < best_rg) best_rg = $f }
    $1 == w && $2 == s { t[++m] = $f; if (!best || $f < best) best = $f }
    END {
      for (i = 1; i <= m; i++) { r = t[i] / rg[i]; if (i == 1 || r < lo) lo = r; if (i == 1 || r > hi) hi = r }
      printf "%8.3f %6.2f %5.2f-%-5.2f", best, best / best_rg, lo, hi
    }' "$out/times.txt"
}
rg_best() {  # walk field
  awk -v w="$1" -v f="$2" '$1 == w && $2 == "rg" && (!b || $f < b) { b = $f } END { printf "%.3f", b }' "$out/times.txt"
}
declare -A title=([name]="name search" [content]="content search" [nomatch]="content, no match"
  [suggest]="suggestion walk")
for field in 3 4; do
  printf '%-17s %8s' "$( ((field == 3)) && echo "wall time" || echo "CPU time")" "rg s"
  for side in "${sides[@]}"; do printf ' | %8s %6s %-11s' "$side s" ratio "rounds"; done
  printf '\n'
  for walk in "${walks[@]}"; do
    printf '%-17s %8s' "${title[$walk]}" "$(rg_best "$walk" "$field")"
    for side in "${sides[@]}"; do printf ' | %s' "$(summary "$walk" "$side" "$field")"; done
    printf '\n'
  done
done
echo "$runs rounds; results against ripgrep's:"
for walk in "${walks[@]}"; do
  for side in "${sides[@]}"; do printf '  %-17s %-6s %s\n' "${title[$walk]}" "$side" "$(results "$side" "$walk")"; done
done
echo "details in $out" >&2
