#pragma once
// Path suggestions (fs.suggestResources): entries below a folder whose name contains a typed text,
// in walk order, for completion in the hub's interface.
#include <cstdint>
#include <string>
#include <string_view>

#include "access/allowlist.hpp"
#include "ops/io_error.hpp"
#include "wire/records.hpp"
#include "util/result.hpp"

namespace riruza {

// `path` is relative to the data source's root; the walk stops at the first matching entry beyond
// `limit`. The only failure is the grant table's refusal of `path`.
Result<NorlResourceSuggestionsResponse, FsOpError> suggest_resources_blocking(const AllowList& allow_list,
                                                                             const std::string& ds_connection_id,
                                                                             std::string_view path,
                                                                             std::string_view query,
                                                                             std::uint64_t limit, bool follow_symlinks);

}  // namespace riruza
