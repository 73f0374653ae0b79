#pragma once
// fs.edit: search-and-replace operations applied to one text file of a data source.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/dispatch_context.hpp"
#include "dispatch/dispatch_value.hpp"

namespace riruza {

// Reads "path", "options"."createIfMissing" and "operations" leniently (no params error exists),
// applies the supported operations in order, always writes the text back, and answers with the
// outcome of every operation. Called after the "edit" capability check; creating a missing file
// needs "write" as well.
asio::awaitable<DispatchResult> dispatch_fs_edit(const DispatchContext& ctx, const nlohmann::json& params);

}  // namespace riruza
