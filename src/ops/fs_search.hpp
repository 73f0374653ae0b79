#pragma once
// Resource search (fs.search): the files below a folder whose relative path matches the resource
// pattern and whose size and modification time pass the bounds, and, with a content pattern, the
// lines of those files that match it.
#include <optional>
#include <string>
#include <string_view>

#include "access/allowlist.hpp"
#include "ops/path_utils.hpp"
#include "wire/records.hpp"
#include "util/time.hpp"

namespace riruza {

// A date bound: "YYYY-MM-DD" (midnight UTC of that day), else RFC 3339 with any offset; none when the
// text is neither.
std::optional<timefmt::Nanos> parse_date_bound(std::string_view text);

// Size bounds are inclusive; a file passes dateAfter from that instant on and dateBefore only before
// it. A bound that is not a date is ignored.
bool passes_filters(const EntryMetadata& metadata, const NorlFindResourceFilters& filters);

// Never fails: a refused path or a content pattern that does not compile comes back in
// `error_message` with no hits. Hits are in walk order; `total_matches` counts them all, `matches`
// holds the requested page.
NorlFindResourceResult find_resources_blocking(const AllowList& allow_list, const std::string& ds_connection_id,
                                               const NorlFindResourceParams& params, bool follow_symlinks);

}  // namespace riruza
