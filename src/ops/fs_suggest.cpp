/*
 * Collects the entries below a folder whose name contains the query, ignoring case, up to a limit.
 * suggest_resources_blocking resolves the path, lowers the query once and lets SourceWalk call
 * back for each entry; the callback filters by name, checks the limit and then fills in the
 * suggestion. Unlike the search, it ends the walk as soon as it knows there is more.
 */
#include "ops/fs_suggest.hpp"

#include <chrono>

#include "access/containment.hpp"
#include "ops/path_utils.hpp"
#include "ops/walk_access.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace riruza {
namespace {

std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

Result<NorlResourceSuggestionsResponse, FsOpError> suggest_resources_blocking(
    const AllowList& allow_list, const std::string& ds_connection_id, std::string_view path, std::string_view query,
    std::uint64_t limit, bool follow_symlinks) {
  auto resolved = allow_list.resolve_within_root(ds_connection_id, path);
  if (!resolved) return fail(FsOpError(std::move(resolved).error()));
  std::string data_source_root;
  // Without a grant entry the resolved folder serves as root and `data_source_root` stays empty.
  std::filesystem::path root = *resolved;
  if (auto entry = allow_list.get(ds_connection_id)) {
    root = (*entry)->root_path;
    data_source_root = path_text(root.native());
  }
  const std::string needle = utf8::to_lower(query);
  const std::string prefix = path_text(resolved->native());

  const auto started = std::chrono::steady_clock::now();
  log::info(log::target::kFsOps, "suggest_resources: starting walk", {log::display("root", prefix)});
  auto stats = std::make_shared<fs_filter::WalkStats>();

  NorlResourceSuggestionsResponse response;
  SourceWalk walk(root, *resolved, root, follow_symlinks, stats, std::nullopt);
  walk.for_each([&](const fs_filter::WalkEntry& e) {
    // At depth 0 the entry is the starting folder itself, so its name is taken from the resolved
    // path, or is empty if that has none.
    const std::string name = path_text(e.depth == 0 ? last_name(*resolved).value_or("") : e.file_name);
    if (!needle.empty() && utf8::to_lower(name).find(needle) == std::string::npos) return true;
    // The limit is tested only after the name matched, so `has_more` means a real further match.
    // With limit 10 the eleventh match sets it and ends the walk; with limit 0 the first one does.
    if (response.suggestions.size() >= limit) {
      response.has_more = true;
      return false;
    }
    NorlResourceSuggestion s;
    s.data_source_root = data_source_root;
    std::string full = path_text(e.path.native());
    // The path is made relative to the resolved folder: under "/data/docs", "/data/docs/a.txt"
    // becomes "a.txt" and the folder itself becomes an empty text.
    if (full.compare(0, prefix.size(), prefix) == 0) {
      std::size_t cut = prefix.size();
      while (cut < full.size() && full[cut] == '/') ++cut;
      full.erase(0, cut);
    }
    s.path = std::move(full);
    s.is_directory = e.is_dir();
    // An entry whose metadata cannot be read is still suggested, without size and time. A folder
    // gets a time but no size.
    if (auto meta = walk.metadata(e)) {
      if (!s.is_directory) s.size = meta->size;
      s.modified = meta->modified_text();
    }
    response.suggestions.push_back(std::move(s));
    return true;
  });

  log::info(log::target::kFsOps, "suggest_resources: walk complete",
            {log::display("root", prefix), log::display("elapsed_ms", millis_since(started)),
             log::display("dirs_visited", stats->dirs_visited.load()),
             log::display("files_visited", stats->files_visited.load()),
             log::display("pruned_hardcoded", stats->pruned_hardcoded.load()),
             log::display("pruned_gitignore", stats->pruned_gitignore.load()),
             log::display("filter_time_ms", stats->filter_ns.load() / 1'000'000),
             log::display("results_returned", response.suggestions.size())});
  return response;
}

}  // namespace riruza
