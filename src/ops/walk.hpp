#pragma once
// The one directory walker behind listings, searches and suggestions. Fixed options: hidden entries
// skipped, ".ignore" files honoured, ".gitignore" files honoured inside a git repository, nothing read
// above the start folder, one thread, a folder before its contents, an optional depth limit. On top,
// a filter that never enters dependency, build and metadata folders and applies the data source's own
// ".gitignore" and ".qx" rules, read from its root down (ops/ignore_rules).
//
// The walk goes by descriptors: every folder is opened relative to its parent's descriptor, so a link
// swapped in during the walk cannot redirect it when links are not followed.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ops/ignore_rules.hpp"
#include "util/result.hpp"

namespace riruza::fs_filter {

enum class FileType : std::uint8_t { Directory, Regular, Symlink, Other };

struct WalkEntry {
  std::filesystem::path path;  // the start path joined with the entry's path below it
  std::string file_name;       // as stored (not necessarily UTF-8); the start entry: the start path's last component
  FileType type = FileType::Other;  // of the link's target when links are followed
  std::size_t depth = 0;            // 0: the start itself
  bool is_symlink = false;          // the entry itself is a symbolic link, followed or not
  std::string link_target;          // the link's text as stored, when is_symlink (relative to the entry's folder
                                    // unless absolute)
  // The open folder holding the entry, for opening it without another path lookup
  // (openat(dir_fd, file_name, ... | O_NOFOLLOW)). Valid until the walker's next step; -1 for the start entry.
  int dir_fd = -1;

  bool is_dir() const { return type == FileType::Directory; }
};

struct WalkError {
  enum class Kind : std::uint8_t {
    Io,        // a folder could not be opened or read, an entry vanished, a link is dangling
    LinkLoop,  // a followed link (or a mount) leads back to a folder being walked
    Changed,   // a folder was replaced while the walk was below it
  };
  Kind kind = Kind::Io;
  std::filesystem::path path;
  int error_number = 0;  // errno, for Io
  std::string to_string() const;
};

using WalkItem = Result<WalkEntry, WalkError>;

// Where a walk starts: a path, and optionally the folder already open (a descriptor from the
// path-safety layer; the walker keeps its own duplicate). Entry paths are built from `path` either way.
struct WalkStart {
  std::filesystem::path path;
  int fd = -1;
};

// Resource limits of one walk.
struct WalkLimits {
  // Folder descriptors held at once; deeper folders are reopened from their parent (and checked to be
  // the same folder) when the walk returns to them.
  std::size_t max_open_dirs = 64;
};

class Walker {
 public:
  Walker(Walker&&) noexcept;
  Walker& operator=(Walker&&) noexcept;
  ~Walker();

  // The next entry or error; none when the walk is over.
  std::optional<WalkItem> next();

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = WalkItem;
    using difference_type = std::ptrdiff_t;
    using pointer = WalkItem*;
    using reference = WalkItem&;
    iterator() = default;
    explicit iterator(Walker* walker) : walker_(walker) { ++*this; }
    WalkItem& operator*() { return *item_; }
    WalkItem* operator->() { return &*item_; }
    iterator& operator++() {
      item_ = walker_->next();
      if (!item_) walker_ = nullptr;
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return walker_ == nullptr; }

   private:
    Walker* walker_ = nullptr;
    std::optional<WalkItem> item_;
  };
  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() { return {}; }

 private:
  friend Walker build_walker(const WalkStart&, const std::filesystem::path&, bool, std::shared_ptr<WalkStats>,
                             std::optional<std::size_t>, WalkLimits);
  struct State;
  explicit Walker(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A walk from `start` (a path inside `root`, or the folder already open). Rules are read from `root`
// down, and the fixed names are tested on paths relative to `root`. `max_depth` 0 yields the start
// alone, 1 adds its entries. Never fails to build: problems arrive as error items.
Walker build_walker_instrumented(const std::filesystem::path& start, const std::filesystem::path& root,
                                 bool follow_symlinks, std::shared_ptr<WalkStats> stats,
                                 std::optional<std::size_t> max_depth);
Walker build_walker_instrumented(const WalkStart& start, const std::filesystem::path& root, bool follow_symlinks,
                                 std::shared_ptr<WalkStats> stats, std::optional<std::size_t> max_depth);
Walker build_walker(const WalkStart& start, const std::filesystem::path& root, bool follow_symlinks,
                    std::shared_ptr<WalkStats> stats, std::optional<std::size_t> max_depth, WalkLimits limits);

}  // namespace riruza::fs_filter
