/*
 * Turns the params of fs.execute and git.stageAndCommit into requests, has them carried out and
 * shapes the outcome into a JSON result or a DispatchError. fs.execute reads its params leniently
 * and awaits execute_command; the git method refuses params it cannot read, then hands its
 * blocking job to the pool. On a failed command or git operation the log gets the raw detail and
 * the reply a sentence with a code.
 */
#include "dispatch/command_requests.hpp"

#include <utility>

#include "dispatch/execute_options.hpp"
#include "ops/git_commit.hpp"
#include "ops/git_repository.hpp"
#include "wire/params.hpp"
#include "wire/records.hpp"
#include "util/json_strict.hpp"
#include "util/pool_job.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace riruza {

namespace {

using Json = nlohmann::json;

// Places each changed file in its repository and commits them; runs as one job, the git work and
// the canonicalisations being blocking calls.
DispatchResult stage_and_commit_job(const AllowList& allow_list, const std::string& id,
                                    const NorlGitStageAndCommitParams& request) {
  constexpr std::string_view kMethod = "git.stageAndCommit";
  auto entry = allow_list.get(id);
  if (!entry) return fail(DispatchError{entry.error().to_string(), dispatch_code::kUnknownDatasource});
  const std::filesystem::path root = (*entry)->root_path;

  auto grouped = group_by_repository(allow_list, id, root, request.changed_resources);
  if (!grouped) {
    log_git_error(kMethod, grouped.error());
    return fail(DispatchError{"The git repository could not be opened: " + grouped.error().to_string(),
                              dispatch_code::kChangeFailed});
  }
  const RepositoryGroups& groups = *grouped;
  // No group to commit is an answer rather than an error: the hub gets a result whose "success" is
  // false.
  if (groups.empty()) return Json{{"success", false}};

  // commit_groups is given the logger as a callback, so the branch below only builds the reply,
  // while the grouping failure above does its own logging.
  auto committed =
      commit_groups(groups, request.message, root, [&](const GitOpError& e) { log_git_error(kMethod, e); });
  if (!committed) {
    return fail(DispatchError{"The changes could not be committed to git: " + committed.error().to_string(),
                              dispatch_code::kChangeFailed});
  }
  return Json{{"success", true}, {"commitSha", committed->value_or("")}};
}

}  // namespace

// dispatch_fs_execute takes its command from here too, so the name that is checked and the name
// that is run are read by the same rule.
std::string execute_command_name(const nlohmann::json& params) {
  return params::text_or(params::object_or_null(params, "operation"), "command", "");
}

asio::awaitable<DispatchResult> dispatch_fs_execute(const DispatchContext& ctx, const nlohmann::json& params) {
  const Json& operation = params::object_or_null(params, "operation");
  ExecuteRequest request;
  request.ds_connection_id = ctx.ds_connection_id;
  request.command = execute_command_name(params);
  if (const Json* args = params::member(operation, "args"); args != nullptr && args->is_array()) {
    for (const Json& arg : *args) {
      // Arguments that are not strings are dropped and the later ones move up: ["-l", 5, "x"] runs
      // with "-l" and "x". An "args" that is not an array counts as none.
      if (arg.is_string()) request.args.push_back(arg.get<std::string>());
    }
  }
  request.cwd = params::text(operation, "cwd");
  if (const Json* truncation = params::member(params::object_or_null(params, "options"), "outputTruncation")) {
    auto config = read_output_truncation_config(*truncation);
    // Options that cannot be read do not stop the command: it runs with the request's initial
    // output_truncation.
    if (config) request.output_truncation = std::move(*config);
  }

  auto run = co_await execute_command(ctx.allow_list, request);
  if (!run) {
    const ExecuteError& error = run.error();
    log::warn(log::target::kDispatch, "command execution failed",
              {log::display("method", "fs.execute"), log::display("command", request.command),
               log::display("error", error.raw_detail())});
    co_return fail(DispatchError{error.message_for(request.command), dispatch_code::kExecuteFailed});
  }
  // Both cuts are judged on the captured bytes and the dropped count, before the conversion to
  // text, and are then passed on with the hub's own options.
  const auto stdout_cut = cut_at_output_limit(run->stdout_bytes, run->stdout_dropped);
  const auto stderr_cut = cut_at_output_limit(run->stderr_bytes, run->stderr_dropped);
  TruncatedStreams streams = apply_output_truncation(utf8::lossy(run->stdout_bytes), utf8::lossy(run->stderr_bytes),
                                                     request.output_truncation, stdout_cut, stderr_cut);
  // The exit code is only reported, not judged: a command that ran and ended with 1 is still a
  // successful reply.
  Json result = {{"stdout", std::move(streams.stdout)},
                 {"stderr", std::move(streams.stderr)},
                 {"exitCode", run->exit_code}};
  if (streams.info) result["truncatedInfo"] = *streams.info;
  co_return result;
}

void log_git_error(std::string_view method, const GitOpError& error) {
  // Asked first so that the raw detail is not put together when warnings are off.
  if (!log::enabled(log::Level::Warn)) return;
  log::warn(log::target::kDispatch, "git operation failed",
            {log::display("method", method), log::display("error", error.raw_detail())});
}

asio::awaitable<DispatchResult> dispatch_git_stage_and_commit(const DispatchContext& ctx,
                                                              const nlohmann::json& params) {
  auto read = read_git_stage_and_commit_params(params);
  if (!read) co_return fail(git_params_error(read.error()));
  const NorlGitStageAndCommitParams& request = *read;
  // The job borrows ctx and the parsed request by reference, so both must stay alive for as long
  // as it runs; the request lives in this coroutine's frame.
  auto done = co_await try_on_pool(ctx.pool, [&] { return stage_and_commit_job(ctx.allow_list, ctx.ds_connection_id, request); });
  // Two layers of failure: done is empty-handed when the pool task itself failed, while a
  // DispatchError returned by the job is inside its value and goes out unchanged below.
  if (!done) co_return fail(DispatchError{"The changes could not be committed to git: background task failed",
                                          dispatch_code::kChangeFailed});
  co_return std::move(done).value();
}

}  // namespace riruza
