#pragma once
// Directory listing (fs.list): a folder of a data source walked down to a depth, sorted and paged.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/allowlist.hpp"
#include "ops/io_error.hpp"
#include "wire/records.hpp"
#include "util/result.hpp"

namespace riruza {

struct ListDirectoryResult {
  std::vector<NorlResourceMetadata> entries;  // the page, folders first, then by path bytewise
  std::optional<std::string> next_page_token;
  bool has_more = false;
  bool operator==(const ListDirectoryResult&) const = default;
};

// A listing held compactly until its page is written out: the texts of all entries lie in a few large
// blocks, and an entry's path below the root is its folder's part (kept once per folder) followed by
// its name, so a listing of a million entries is sorted and paged without a record (let alone a JSON
// document) per entry. Entries are indexed within the page.
class DirectoryListing {
 public:
  // The entry's path as the hub sees it, in two parts to be joined; the uri is "file:./" followed by it.
  struct RelPath {
    std::string_view head;
    std::string_view tail;
  };

  std::size_t page_size() const { return page_end_ - page_begin_; }
  // Valid UTF-8, as are the folders' parts of the paths, the times and the MIME types.
  std::string_view name(std::size_t i) const { return {entry(i).text, entry(i).name_size}; }
  RelPath rel_path(std::size_t i) const { return parts_of(entry(i)); }
  std::string_view last_modified(std::size_t i) const;
  std::string_view mime_type(std::size_t i) const { return mime_types_[entry(i).mime]; }
  bool is_dir(std::size_t i) const { return entry(i).is_dir; }
  std::optional<std::uint64_t> size(std::size_t i) const;
  NorlResourceMetadata record(std::size_t i) const;

  std::optional<std::string> next_page_token;
  bool has_more = false;

 private:
  friend class ListingBuilder;
  static constexpr std::uint32_t kOwnPath = 0xFFFFFFFF;
  struct Entry {
    const char* text = nullptr;  // name, then the path when the entry has its own, then last_modified
    std::uint64_t size = 0;
    std::uint32_t folder = kOwnPath;  // the folder whose part precedes the name, or kOwnPath
    std::uint32_t name_size = 0;
    std::uint32_t path_size = 0;  // only with kOwnPath
    std::uint16_t mime = 0;       // in mime_types_
    std::uint8_t modified_size = 0;
    bool is_dir : 1 = false;
    bool has_size : 1 = false;
  };
  const Entry& entry(std::size_t i) const { return entries_[page_begin_ + i]; }
  RelPath parts_of(const Entry& e) const;

  std::vector<std::unique_ptr<char[]>> blocks_;  // the texts; entries point into them
  std::vector<Entry> entries_;
  std::vector<std::string> folders_;          // the text before the names in their entries' paths
  std::vector<std::string_view> mime_types_;  // constants of the MIME table
  std::size_t page_begin_ = 0;
  std::size_t page_end_ = 0;
};

// `path` is the request's text relative to the data source's root ("." for the root); depth 0 lists
// `path` alone. The only failure is the grant table's refusal of `path`; a path that does not exist
// lists as empty.
Result<DirectoryListing, FsOpError> list_directory_compact(const AllowList& allow_list,
                                                           const std::string& ds_connection_id, std::string_view path,
                                                           std::uint64_t depth, bool follow_symlinks,
                                                           std::optional<std::uint64_t> limit,
                                                           const std::optional<std::string>& page_token);

// The same listing with its page as records.
Result<ListDirectoryResult, FsOpError> list_directory_blocking(const AllowList& allow_list,
                                                               const std::string& ds_connection_id,
                                                               std::string_view path, std::uint64_t depth,
                                                               bool follow_symlinks, std::optional<std::uint64_t> limit,
                                                               const std::optional<std::string>& page_token);

// A page token of a listing or a search: unsigned decimal text with at most one leading "+"; anything
// else (absent, empty, a sign alone, other characters, beyond 64 bits) reads as 0.
std::uint64_t page_offset_from_token(const std::optional<std::string>& token);

// The hits [offset, end) of a page: the token's offset and the offset plus the page size, saturating.
struct PageWindow {
  std::uint64_t offset = 0;
  std::uint64_t end = 0;
};
PageWindow page_window(const std::optional<std::string>& token, std::uint64_t page_size);

}  // namespace riruza
