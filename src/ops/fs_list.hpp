#pragma once
// Directory listing (fs.list): a folder of a data source walked down to a depth, sorted and paged.
#include <cstdint>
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

// A listing held compactly until its page is written out: every walked entry keeps its texts in one
// buffer shared by all, so a listing of a million entries is sorted and paged without a record (let
// alone a JSON document) per entry. Entries are indexed within the page.
class DirectoryListing {
 public:
  std::size_t page_size() const { return page_end_ - page_begin_; }
  std::string_view name(std::size_t i) const;
  std::string_view rel_path(std::size_t i) const;  // the uri is "file:./" followed by it
  std::string_view last_modified(std::size_t i) const;
  std::string_view mime_type(std::size_t i) const { return entry(i).mime_type; }
  bool is_dir(std::size_t i) const { return entry(i).is_dir; }
  std::optional<std::uint64_t> size(std::size_t i) const;
  NorlResourceMetadata record(std::size_t i) const;

  std::optional<std::string> next_page_token;
  bool has_more = false;

 private:
  friend class ListingBuilder;
  struct Entry {
    std::size_t text_at = 0;  // name, then rel_path, then last_modified
    std::uint32_t name_size = 0;
    std::uint32_t rel_size = 0;
    std::uint32_t modified_size = 0;
    bool is_dir = false;
    bool has_size = false;
    std::uint64_t size = 0;
    std::string_view mime_type;  // a constant of the MIME table
  };
  const Entry& entry(std::size_t i) const { return entries_[page_begin_ + i]; }

  std::string texts_;
  std::vector<Entry> entries_;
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
