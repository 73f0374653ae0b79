#!/usr/bin/env bash
# Search benchmark: the agent's walks against ripgrep on the Linux 6.1 source tree.
#
#   bench/search.sh [work-dir]        (default: ${TMPDIR:-/tmp}/riruza-search-bench)
#
# Needs the Debian package linux-source-6.1 (/usr/src/linux-source-6.1.tar.xz) and ripgrep. The tree is
# unpacked once into the work folder, made a git repository, and its root .gitignore loses its last two
# lines (which would hide everything). Each side runs single-threaded, best of RUNS (default 3), after a
# warm-up that fills the page cache. Prints the times, their ratios and whether the result sets agree
# (files that are not valid UTF-8 are left out of the content comparison: the agent skips them).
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

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRIRUZA_TESTS=OFF -DRIRUZA_BENCH=ON >/dev/null
cmake --build "$build" -j3 --target search_bench >/dev/null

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

seconds() {  # best wall time of RUNS runs of a command, output discarded into a file
  local best="" t0 t1 took
  for _ in $(seq "$runs"); do
    t0=$(date +%s.%N)
    "$@" > "$out/rg.tmp" || [[ $? -eq 1 ]]
    t1=$(date +%s.%N)
    took=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
    if [[ -z "$best" ]] || awk -v a="$took" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$took; fi
  done
  printf '%.3f' "$best"
}

cd "$tree"
rg "${rg_common[@]}" --files > /dev/null  # warm-up

rg_names=$(seconds rg "${rg_common[@]}" --files -g '*.dts')
rg "${rg_common[@]}" --files -g '*.dts' | sort > "$out/rg-names.txt"
rg_content=$(seconds rg "${rg_common[@]}" --no-mmap -n -i -m5 EXPORT_SYMBOL_GPL)
rg_files=$(seconds rg "${rg_common[@]}" --files)
rg "${rg_common[@]}" --files | sort > "$out/rg-files.txt"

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

"$build/bench/search_bench" "$tree" "$out" "$runs" > "$out/ours.txt"
ours() { awk -v k="$1" '$1 == k { print $2 }' "$out/ours.txt"; }
for f in names content files; do sort -o "$out/$f.txt" "$out/$f.txt"; done
# Files ripgrep reports as raw bytes are not valid UTF-8: the agent skips them by design. Symbolic
# links are entries of the agent's walk (read when they lead inside the root) while ripgrep passes
# over them unless it follows links: they are set aside and counted.
/usr/bin/python3 -c '
import os, sys
tree, out = sys.argv[1], sys.argv[2]
skip = set(open(out + "/rg-non-utf8.txt").read().split("\n")) - {""}
lines = [l for l in open(out + "/rg-content.txt") if l.rsplit(":", 2)[0] not in skip]
open(out + "/rg-content-utf8.txt", "w").writelines(lines)
for name in ("names", "content", "files"):
    kept, links = [], set()
    for l in open("%s/%s.txt" % (out, name)):
        path = l.rstrip("\n").rsplit(":", 2)[0] if name == "content" else l.rstrip("\n")
        (links.add(path) if os.path.islink(os.path.join(tree, path)) else kept.append(l))
    open("%s/%s.txt" % (out, name), "w").writelines(kept)
    open("%s/%s-links.txt" % (out, name), "w").writelines(p + "\n" for p in sorted(links))
' "$tree" "$out"
links() { echo "$(wc -l < "$out/$1-links.txt") links set aside"; }

# "<" lines are the agent's alone, ">" lines ripgrep's alone; the first few go to standard error.
same() {
  if cmp -s "$1" "$2"; then echo "equal"; return; fi
  diff "$1" "$2" | grep '^[<>]' | head -5 | sed "s|^|  $(basename "$1"): |" >&2
  echo "DIFFERENT ($(diff "$1" "$2" | grep -c '^[<>]') lines differ)"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
row() { printf '%-16s %8s %8s %6s  %s\n' "$@"; }
row walk "agent s" "rg s" ratio results
row "name search" "$(ours name-search)" "$rg_names" "$(ratio "$(ours name-search)" "$rg_names")" \
  "$(same "$out/names.txt" "$out/rg-names.txt"); $(links names)"
row "content search" "$(ours content-search)" "$rg_content" "$(ratio "$(ours content-search)" "$rg_content")" \
  "$(same "$out/content.txt" "$out/rg-content-utf8.txt"); $(links content); $(wc -l < "$out/rg-non-utf8.txt") non-UTF-8 files left out"
row "suggestion walk" "$(ours suggest-walk)" "$rg_files" "$(ratio "$(ours suggest-walk)" "$rg_files")" \
  "file sets $(same "$out/files.txt" "$out/rg-files.txt"); $(links files)"
echo "details in $out" >&2
