#pragma once
// Directory listing (fs.list): a folder of a data source walked down to a depth, sorted and paged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/allowlist.hpp"
#include "ops/fs_error.hpp"
#include "protocol/records.hpp"
#include "util/result.hpp"

namespace riruza {

struct ListDirectoryResult {
  std::vector<NorlResourceMetadata> entries;  // the page, folders first, then by path bytewise
  std::optional<std::string> next_page_token;
  bool has_more = false;
  bool operator==(const ListDirectoryResult&) const = default;
};

// `path` is the request's text relative to the data source's root ("." for the root); depth 0 lists
// `path` alone. The only failure is the grant table's refusal of `path`; a path that does not exist
// lists as empty.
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
