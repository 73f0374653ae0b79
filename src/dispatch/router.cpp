/*
 * Every request runs one fixed path: its method name is looked up in a constant table, the
 * capability in that row is checked against the grant and the policy, and the row's body is
 * awaited. A miss or a refusal ends the request before the body starts. Adding a method means
 * adding a row.
 */
#include "dispatch/router.hpp"

#include <array>
#include <optional>
#include <string_view>

#include "dispatch/command_requests.hpp"
#include "dispatch/fs_edit.hpp"
#include "dispatch/fs_requests.hpp"

namespace riruza {

namespace {

using Json = nlohmann::json;

using Arm = asio::awaitable<DispatchResult> (*)(const DispatchContext&, const Json&);

struct MethodRow {
  std::string_view method;
  std::string_view capability;
  Arm body;
};

// Methods may share a capability: fs.suggestResources needs "list" just as fs.list does, and
// git.stageAndCommit needs "write".
constexpr std::array kMethods = {
    MethodRow{"fs.read", "read", dispatch_fs_read},
    MethodRow{"fs.list", "list", dispatch_fs_list},
    MethodRow{"fs.write", "write", dispatch_fs_write},
    MethodRow{"fs.delete", "delete", dispatch_fs_delete},
    MethodRow{"fs.move", "move", dispatch_fs_move},
    MethodRow{"fs.search", "search", dispatch_fs_search},
    MethodRow{"fs.suggestResources", "list", dispatch_fs_suggest_resources},
    MethodRow{"fs.edit", "edit", dispatch_fs_edit},
    MethodRow{"fs.execute", "execute", dispatch_fs_execute},
    MethodRow{"git.stageAndCommit", "write", dispatch_git_stage_and_commit},
};

// The match is exact, so "FS.read" finds nothing. The pointer leads into the constant table and
// stays valid.
const MethodRow* find_method(std::string_view method) {
  for (const auto& row : kMethods) {
    if (row.method == method) return &row;
  }
  return nullptr;
}

}  // namespace

asio::awaitable<DispatchResult> dispatch_inner(asio::thread_pool& pool, const AllowList& allow_list,
                                               const DevicePolicy& policy, const std::string& ds_connection_id,
                                               const std::string& method, const nlohmann::json& params) {
  const MethodRow* row = find_method(method);
  if (row == nullptr) co_return fail(DispatchError{"Unknown method: " + method, dispatch_code::kUnknownMethod});
  // Only fs.execute names a command, and the check needs it before anything else is read.
  std::optional<std::string> command;
  if (row->method == "fs.execute") command = execute_command_name(params);
  auto allowed = check_capability(allow_list, policy, ds_connection_id, row->capability, command);
  if (!allowed) co_return fail(std::move(allowed).error());
  // ctx lives in this coroutine's frame; awaiting the body here, instead of handing its awaitable
  // back, keeps ctx alive until the body ends.
  DispatchContext ctx{pool, allow_list, policy, ds_connection_id};
  co_return co_await row->body(ctx, params);
}

}  // namespace riruza
