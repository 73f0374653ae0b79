#pragma once
// The file methods of a data source: fs.read, fs.write, fs.delete, fs.move, fs.list, fs.search and
// fs.suggestResources. Each is called after its capability check.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dispatch/dispatch_context.hpp"
#include "dispatch/dispatch_value.hpp"

namespace riruza {

asio::awaitable<DispatchResult> dispatch_fs_read(const DispatchContext& ctx, const nlohmann::json& params);
asio::awaitable<DispatchResult> dispatch_fs_write(const DispatchContext& ctx, const nlohmann::json& params);
asio::awaitable<DispatchResult> dispatch_fs_delete(const DispatchContext& ctx, const nlohmann::json& params);
asio::awaitable<DispatchResult> dispatch_fs_move(const DispatchContext& ctx, const nlohmann::json& params);
asio::awaitable<DispatchResult> dispatch_fs_list(const DispatchContext& ctx, const nlohmann::json& params);
asio::awaitable<DispatchResult> dispatch_fs_search(const DispatchContext& ctx, const nlohmann::json& params);
asio::awaitable<DispatchResult> dispatch_fs_suggest_resources(const DispatchContext& ctx,
                                                              const nlohmann::json& params);

}  // namespace riruza
