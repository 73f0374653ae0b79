// Times the walks of a data source (a search by name, a search by content, one by content that
// finds nothing, a suggestion walk that matches nothing) and writes what they found, for
// bench/search.sh to compare with ripgrep.
//
//   search_bench <tree> <out-dir> [runs]
//
// Prints one line per walk: "<walk> <best wall seconds> <hits> <best CPU seconds>". Writes
// <out-dir>/names.txt (one path per line), <out-dir>/content.txt and nomatch.txt ("path:line:start"
// per match) and <out-dir>/files.txt (every file the walk yields, not timed).
// BENCH_ONLY=name|content|nomatch|suggest runs one walk alone; BENCH_LOG=1 prints the walks' log events.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <string>

#include "access/allowlist.hpp"
#include "ops/fs_search.hpp"
#include "ops/fs_suggest.hpp"
#include "util/log.hpp"

namespace {

using namespace riruza;

constexpr const char* kDs = "bench";

// The process's CPU time, user and system, in seconds.
double cpu_seconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The best wall time of `runs` runs, and the best CPU time.
struct Took {
  double wall = std::numeric_limits<double>::max();
  double cpu = std::numeric_limits<double>::max();
};

Took best_of(int runs, const std::function<void()>& body) {
  Took best;
  for (int i = 0; i < runs; ++i) {
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    body();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best.wall = std::min(best.wall, took.count());
    best.cpu = std::min(best.cpu, cpu_seconds() - cpu_start);
  }
  return best;
}

// Every hit on one page, as the hub would get them page after page.
NorlFindResourceResult search_all(const AllowList& allow_list, NorlFindResourceParams p) {
  p.options.page_size = std::numeric_limits<std::uint64_t>::max();
  return find_resources_blocking(allow_list, kDs, p, false);
}

void name_search(const AllowList& allow_list, int runs, const std::filesystem::path& out) {
  NorlFindResourceParams p;
  p.resource_pattern = "*.dts";
  NorlFindResourceResult r;
  const Took s = best_of(runs, [&] { r = search_all(allow_list, p); });
  std::printf("name-search %.3f %llu %.3f\n", s.wall, static_cast<unsigned long long>(r.total_matches), s.cpu);
  std::ofstream f(out / "names.txt");
  for (const auto& m : r.matches) f << m.resource_path << '\n';
}

// The first five matches per file of a case-folded literal, as "path:line:start" lines in `file`.
void content_search(const AllowList& allow_list, int runs, const std::filesystem::path& out, const char* walk,
                    const char* pattern, const char* file) {
  NorlFindResourceParams p;
  p.content_pattern = pattern;
  p.case_sensitive = false;
  p.options.max_matches_per_file = 5;
  NorlFindResourceResult r;
  const Took s = best_of(runs, [&] { r = search_all(allow_list, p); });
  std::printf("%s %.3f %llu %.3f\n", walk, s.wall, static_cast<unsigned long long>(r.total_matches), s.cpu);
  std::ofstream f(out / file);
  for (const auto& m : r.matches) {
    for (const auto& c : m.content_matches) {
      f << m.resource_path << ':' << c.line_number << ':' << c.match_start << '\n';
    }
  }
}

void suggest_walk(const AllowList& allow_list, int runs) {
  NorlResourceSuggestionsResponse r;
  const Took s = best_of(runs, [&] {
    auto got = suggest_resources_blocking(allow_list, kDs, ".", "\x01 matches no name", 20, false);
    if (got.ok()) r = std::move(got).value();
  });
  std::printf("suggest-walk %.3f %zu %.3f\n", s.wall, r.suggestions.size(), s.cpu);
}

void all_files(const AllowList& allow_list, const std::filesystem::path& out) {
  std::ofstream f(out / "files.txt");
  for (const auto& m : search_all(allow_list, {}).matches) f << m.resource_path << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: search_bench <tree> <out-dir> [runs]\n";
    return 2;
  }
  const std::filesystem::path tree = argv[1];
  const std::filesystem::path out = argv[2];
  const int runs = argc > 3 ? std::stoi(argv[3]) : 3;
  const char* only_env = std::getenv("BENCH_ONLY");
  const std::string only = only_env != nullptr ? only_env : "";
  if (std::getenv("BENCH_LOG") != nullptr) log::install([](std::string_view line) { std::cerr << line; }, false);

  AllowList allow_list;
  allow_list.entries[kDs].root_path = tree;
  if (only.empty() || only == "name") name_search(allow_list, runs, out);
  if (only.empty() || only == "content") {
    content_search(allow_list, runs, out, "content-search", "EXPORT_SYMBOL_GPL", "content.txt");
  }
  // Every file read to its end, near-misses included, and no reply to build.
  if (only.empty() || only == "nomatch") {
    content_search(allow_list, runs, out, "nomatch-search", "EXPORT_SYMBOL_GPL_NOWHERE", "nomatch.txt");
  }
  if (only.empty() || only == "suggest") suggest_walk(allow_list, runs);
  if (only.empty()) all_files(allow_list, out);
  return 0;
}
