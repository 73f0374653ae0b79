#pragma once
// Stand-in for the filtered walker while it is being built: the same entry shape, no ignore rules.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace riruza {

struct WalkedEntry {
  enum class Type : std::uint8_t { Dir, File, Symlink, Other, Unknown };
  std::filesystem::path path;
  std::string file_name;
  Type type = Type::Unknown;
  std::size_t depth = 0;
};

struct WalkCounters {
  std::uint64_t dirs_visited = 0, files_visited = 0, pruned_hardcoded = 0, pruned_gitignore = 0, filter_ns = 0;
};

// Calls `visit` for each entry until it returns false.
void walk_entries(const std::filesystem::path& start, const std::filesystem::path& root, bool follow_symlinks,
                  WalkCounters* counters, std::optional<std::size_t> max_depth,
                  const std::function<bool(const WalkedEntry&)>& visit);

}  // namespace riruza
