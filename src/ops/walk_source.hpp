/*
 * Holds a directory walk as a finished list of entries. The build function fills the list before
 * it returns, and Walker::next() then steps through it in stored order, so entries describe the
 * tree as it stood at build time and may have changed on disk since.
 */
#pragma once
// Stand-in for the filtered walker while it is being built: the same interface, no ignore rules.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace riruza::fs_filter {

// Atomic counters can be read while another thread updates them; they also make the struct
// non-copyable, so users share one instance through a pointer.
struct WalkStats {
  std::atomic<std::uint64_t> dirs_visited{0};
  std::atomic<std::uint64_t> files_visited{0};
  std::atomic<std::uint64_t> pruned_hardcoded{0};
  std::atomic<std::uint64_t> pruned_gitignore{0};
  std::atomic<std::uint64_t> filter_ns{0};
};

enum class FileType : std::uint8_t { Directory, Regular, Symlink, Other };

struct WalkEntry {
  std::filesystem::path path;
  std::string file_name;
  FileType type = FileType::Other;
  // 0 for the start itself, 1 for its direct entries.
  std::size_t depth = 0;
  bool is_symlink = false;
  std::string link_target;
  int dir_fd = -1;
  bool is_dir() const { return type == FileType::Directory; }
};

struct WalkError {
  std::filesystem::path path;
};

using WalkItem = Result<WalkEntry, WalkError>;

struct WalkStart {
  std::filesystem::path path;
  int fd = -1;
};

class Walker {
 public:
  explicit Walker(std::vector<WalkEntry> entries) : entries_(std::move(entries)) {}
  std::optional<WalkItem> next() {
    // At the end the position stays equal to the size, so further calls keep returning nothing.
    if (at_ >= entries_.size()) return std::nullopt;
    return WalkItem(entries_[at_++]);
  }

 private:
  std::vector<WalkEntry> entries_;
  std::size_t at_ = 0;
};

Walker build_walker_instrumented(const WalkStart& start, const std::filesystem::path& root, bool follow_symlinks,
                                 std::shared_ptr<WalkStats> stats, std::optional<std::size_t> max_depth);

}  // namespace riruza::fs_filter
