#pragma once
// The two methods that reach beyond the file system: fs.execute runs an allowed command of a data
// source, git.stageAndCommit commits changed files to the repositories that hold them.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "access/allowlist.hpp"
#include "ops/command_run.hpp"
#include "ops/git_error.hpp"
#include "ops/process.hpp"
#include "dispatch/dispatch_context.hpp"
#include "dispatch/dispatch_value.hpp"
#include "util/result.hpp"

namespace riruza {

// params.operation.command, the empty text when missing or not a string: the router's check needs
// it before anything else is read.
std::string execute_command_name(const nlohmann::json& params);

// fs.execute after its capability check: the output as text, cut as asked, and the exit code; a
// failure to run is {ExecuteError::message_for, -32052}.
asio::awaitable<DispatchResult> dispatch_fs_execute(const DispatchContext& ctx, const nlohmann::json& params);

// The WARN event "git operation failed" with the method and the raw detail.
void log_git_error(std::string_view method, const GitOpError& error);

// git.stageAndCommit after its capability check: each changed file is placed in the repository
// that holds it inside the root (entries that cannot be placed are skipped with a warning), then
// one commit per repository. {"success": true, "commitSha": the last repository's commit}, or
// {"success": false} when no file could be placed.
asio::awaitable<DispatchResult> dispatch_git_stage_and_commit(const DispatchContext& ctx,
                                                              const nlohmann::json& params);

}  // namespace riruza
