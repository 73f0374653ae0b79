#pragma once
// One walk over a data source, and reading what it meets: entry metadata and whole files.
//
// Where links are not followed, nothing is read through a link that leads outside the data source:
// the start folder is opened through the use step (access/safe_path.hpp) and handed to the walker,
// which reaches every folder below it by descriptor; an entry is then opened or examined relative to
// the descriptor of the folder that holds it, never following a final link. An entry that is itself
// a link is read only through the use step, which follows it to a target inside the root and refuses
// any other. Where the user lets a root follow links, entries are opened as their paths lead.
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "access/safe_path.hpp"
#include "ops/path_utils.hpp"
#include "ops/fs_filter.hpp"

namespace riruza {

// One file's content at a time, kept between files so that its memory is reused.
class FileBuffer {
 public:
  std::string_view view() const { return {data_.get(), size_}; }
  // Reads `fd` to its end; `expected` sizes the first read. False on a read error.
  bool fill_from(int fd, std::size_t expected);

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

class SourceWalk {
 public:
  // `root`: the data source's root as granted; `start`: where the walk begins (a path inside the
  // root); `rules_root`: where ignore rules and fixed names are taken from.
  SourceWalk(std::filesystem::path root, std::filesystem::path start, const std::filesystem::path& rules_root,
             bool follow_symlinks, std::shared_ptr<fs_filter::WalkStats> stats, std::optional<std::size_t> max_depth);

  // Calls `visit` with each entry, in walk order, until it returns false; walk errors are dropped.
  template <class Visit>
  void for_each(Visit&& visit) {
    if (!walker_) return;
    while (auto item = walker_->next()) {
      if (item->ok() && !visit(item->value())) return;
    }
  }

  // Of what a link leads to when following links, else of the entry itself.
  std::optional<EntryMetadata> metadata(const fs_filter::WalkEntry& entry) const;

  // The whole content of a regular file (nothing else is read: a pipe or a device would never end),
  // and the metadata of what was read.
  std::optional<struct stat> read(const fs_filter::WalkEntry& entry, FileBuffer& buffer) const;

 private:
  std::filesystem::path root_;
  bool follow_;
  UniqueFd start_fd_;
  std::optional<fs_filter::Walker> walker_;
};

}  // namespace riruza
