#pragma once
// One walk over a data source, and reaching what it meets: entry metadata and files opened for reading.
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
#include "ops/walk.hpp"
#include "util/fd.hpp"

namespace riruza {

// A regular file open for reading, with the metadata of what was opened.
struct OpenedFile {
  UniqueFd fd;
  struct stat st;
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

  // A regular file, opened for reading (nothing else is opened: a pipe or a device would never end).
  std::optional<OpenedFile> open_file(const fs_filter::WalkEntry& entry) const;

 private:
  std::filesystem::path root_;
  bool follow_;
  UniqueFd start_fd_;
  std::optional<fs_filter::Walker> walker_;
};

}  // namespace riruza
