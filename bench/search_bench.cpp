// Times the three walks of a data source (a search by name, a search by content, a suggestion walk
// that matches nothing) and writes what they found, for bench/search.sh to compare with ripgrep.
//
//   search_bench <tree> <out-dir> [runs]
//
// Prints one line per walk: "<name> <best seconds> <hits>". Writes <out-dir>/names.txt (one path per
// line), <out-dir>/content.txt ("path:line:start" per match) and <out-dir>/files.txt (every file the
// walk yields).
#include <chrono>
#include <cstdio>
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

double best_of(int runs, const std::function<void()>& body) {
  double best = std::numeric_limits<double>::max();
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

NorlFindResourceParams every_hit(NorlFindResourceParams p) {
  p.options.page_size = std::numeric_limits<std::uint64_t>::max();
  return p;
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
  // BENCH_ONLY=name|content|suggest runs one walk alone (for a profiler).
  const char* only_env = std::getenv("BENCH_ONLY");
  const std::string only = only_env != nullptr ? only_env : "";
  const auto wanted = [&](std::string_view walk) { return only.empty() || only == walk; };
  if (std::getenv("BENCH_LOG") != nullptr) {
    log::install([](std::string_view line) { std::cerr << line; }, false);
  }

  AllowList allow_list;
  allow_list.entries[kDs].root_path = tree;

  NorlFindResourceParams by_name;
  by_name.resource_pattern = "*.dts";
  NorlFindResourceResult names;
  if (wanted("name")) {
  const double names_s = best_of(runs, [&] { names = find_resources_blocking(allow_list, kDs, every_hit(by_name), false); });
  std::printf("name-search %.3f %llu\n", names_s, static_cast<unsigned long long>(names.total_matches));
  {
    std::ofstream f(out / "names.txt");
    for (const auto& m : names.matches) f << m.resource_path << '\n';
  }
  }

  NorlFindResourceParams by_content;
  by_content.content_pattern = "EXPORT_SYMBOL_GPL";
  by_content.case_sensitive = false;
  by_content.options.max_matches_per_file = 5;
  NorlFindResourceResult content;
  if (wanted("content")) {
  const double content_s =
      best_of(runs, [&] { content = find_resources_blocking(allow_list, kDs, every_hit(by_content), false); });
  std::printf("content-search %.3f %llu\n", content_s, static_cast<unsigned long long>(content.total_matches));
  {
    std::ofstream f(out / "content.txt");
    for (const auto& m : content.matches) {
      for (const auto& c : m.content_matches) f << m.resource_path << ':' << c.line_number << ':' << c.match_start << '\n';
    }
  }
  }

  NorlResourceSuggestionsResponse suggestions;
  if (wanted("suggest")) {
  const double suggest_s = best_of(runs, [&] {
    auto r = suggest_resources_blocking(allow_list, kDs, ".", "\x01 matches no name", 20, false);
    if (r.ok()) suggestions = std::move(r).value();
  });
  std::printf("suggest-walk %.3f %zu\n", suggest_s, suggestions.suggestions.size());
  }
  if (!only.empty()) return 0;

  // Not timed: the files a walk yields, to hold against ripgrep's file list.
  {
    auto all = find_resources_blocking(allow_list, kDs, every_hit({}), false);
    std::ofstream f(out / "files.txt");
    for (const auto& m : all.matches) f << m.resource_path << '\n';
  }
  return 0;
}
