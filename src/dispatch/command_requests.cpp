#include "dispatch/command_requests.hpp"

#include <cerrno>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "access/safe_path.hpp"
#include "wire/params.hpp"
#include "wire/records.hpp"
#include "util/json_strict.hpp"
#include "util/pool_job.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace riruza {

namespace {

using Json = nlohmann::json;

// Runs a job that may block for as long as it likes on a thread of its own and resumes the
// awaiting coroutine on its executor with the job's value, or none when the job threw or no thread
// could be started. Not a coroutine itself: the job is handed straight to the thread.
template <class T, class F>
asio::awaitable<std::optional<T>> on_own_thread(F job) {
  auto initiation = [](auto handler, F work) {
    using Handler = decltype(handler);
    auto executor = asio::get_associated_executor(handler);
    struct Pending {
      Handler handler;
      F work;
      asio::any_io_executor keeps_running;  // tracks outstanding work until the caller resumes
    };
    auto pending = std::make_shared<Pending>(Pending{std::move(handler), std::move(work),
                                                     asio::prefer(executor, asio::execution::outstanding_work.tracked)});
    auto finish = [](std::shared_ptr<Pending> p, std::optional<T> value) {
      auto target = asio::get_associated_executor(p->handler);
      asio::post(target, [p, value = std::move(value)]() mutable { std::move(p->handler)(std::move(value)); });
    };
    try {
      std::thread([pending, finish] {
        std::optional<T> value;
        try {
          value.emplace(pending->work());
        } catch (const std::exception&) {
          value.reset();
        }
        finish(pending, std::move(value));
      }).detach();
    } catch (const std::system_error&) {
      finish(pending, std::nullopt);
    }
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<T>)>(std::move(initiation),
                                                                                     asio::use_awaitable, std::move(job));
}

std::string displayed(const std::filesystem::path& path) { return utf8::lossy(path.native()); }

// Places each changed file in its repository and commits them; runs as one job, the git work and
// the canonicalisations being blocking calls.
DispatchResult stage_and_commit_job(const AllowList& allow_list, const std::string& id,
                                    const NorlGitStageAndCommitParams& request) {
  constexpr std::string_view kMethod = "git.stageAndCommit";
  auto entry = allow_list.get(id);
  if (!entry) return fail(DispatchError{entry.error().to_string(), dispatch_code::kUnknownDatasource});
  const std::filesystem::path root = (*entry)->root_path;

  RepositoryGroups groups;
  for (const std::string& changed : request.changed_resources) {
    auto resolved = allow_list.resolve_within_root(id, changed);
    if (!resolved) {
      log::warn(log::target::kDispatch, "git.stageAndCommit: skipping unresolvable path",
                {log::display("error", resolved.error().to_string()), log::display("path", changed)});
      continue;
    }
    auto repository = find_git_root_within(*resolved, root);
    if (!repository) {
      log_git_error(kMethod, repository.error());
      return fail(DispatchError{"The git repository could not be opened: " + repository.error().to_string(),
                                dispatch_code::kChangeFailed});
    }
    if (!*repository) {
      log::warn(log::target::kDispatch,
                "git.stageAndCommit: no git repository inside the datasource root for this path; skipping",
                {log::display("path", changed)});
      continue;
    }
    auto relative = relative_to_git_root(*resolved, **repository);
    if (!relative) {
      log::warn(log::target::kDispatch, "git.stageAndCommit: path is not a file inside its repository; skipping",
                {log::display("path", changed)});
      continue;
    }
    groups[**repository].push_back(std::move(*relative));
  }
  if (groups.empty()) return Json{{"success", false}};

  auto committed =
      commit_groups(groups, request.message, root, [&](const GitOpError& e) { log_git_error(kMethod, e); });
  if (!committed) {
    return fail(DispatchError{"The changes could not be committed to git: " + committed.error().to_string(),
                              dispatch_code::kChangeFailed});
  }
  return Json{{"success", true}, {"commitSha", committed->value_or("")}};
}

}  // namespace

std::string execute_command_name(const nlohmann::json& params) {
  return params::text_or(params::object_or_null(params, "operation"), "command", "");
}

asio::awaitable<Result<ProcessOutput, ExecuteError>> execute_command(const AllowList& allow_list,
                                                                     const ExecuteRequest& request) {
  const std::string& id = request.ds_connection_id;
  auto listed = allow_list.check_command_allowed(id, request.command);
  if (!listed) co_return fail(ExecuteError{ExecuteError::AllowList{listed.error()}});
  auto entry = allow_list.get(id);
  if (!entry) co_return fail(ExecuteError{ExecuteError::AllowList{entry.error()}});

  ProcessCommand command;
  std::string folder_text;
  // The working folder is pinned by a descriptor opened through the use step, and the child enters
  // it through that descriptor, so a folder swapped for a link after the check is not followed.
  auto pinned = std::make_shared<UniqueFd>();
  if (request.cwd) {
    auto resolved = allow_list.resolve_within_root(id, *request.cwd);
    if (!resolved) co_return fail(ExecuteError{ExecuteError::AllowList{resolved.error()}});
    auto folder = RootedPath((*entry)->root_path, std::move(*resolved)).open_dir();
    if (!folder) {
      const std::error_code& ec = folder.error();
      if (ec == SafePathErrc::escapes_root) {
        co_return fail(ExecuteError{ExecuteError::AllowList{
            AllowListError{AllowListError::PathEscapesRoot{*request.cwd, displayed((*entry)->root_path)}}}});
      }
      if (ec == std::errc::no_such_file_or_directory) {
        co_return fail(ExecuteError{ExecuteError::MissingWorkingDir{*request.cwd, IoError::os(ENOENT)}});
      }
      co_return fail(ExecuteError{ExecuteError::Spawn{IoError::from(ec)}});
    }
    *pinned = std::move(*folder);
    command.working_dir = "/proc/self/fd/" + std::to_string(pinned->get());
    folder_text = *request.cwd;
  } else {
    command.working_dir = (*entry)->root_path;
    folder_text = displayed((*entry)->root_path);
  }
  auto executable = (*entry)->resolved_command_path(request.command);
  command.program = executable ? executable->string() : request.command;
  command.args = request.args;

  using Run = Result<ProcessOutput, ProcessFailure>;
  // Named first: g++ 12 destroys non-trivial temporaries of a co_await expression twice.
  auto shared_command = std::make_shared<const ProcessCommand>(std::move(command));
  auto running = on_own_thread<Run>([shared_command, pinned] { return run_process_to_end(*shared_command); });
  auto run = co_await std::move(running);
  if (!run) co_return fail(ExecuteError{ExecuteError::Spawn{IoError::os(EAGAIN)}});
  if (!*run) co_return fail(ExecuteError::from_run_failure(run->error(), std::move(folder_text)));
  co_return std::move(**run);
}

asio::awaitable<DispatchResult> dispatch_fs_execute(const DispatchContext& ctx, const nlohmann::json& params) {
  const Json& operation = params::object_or_null(params, "operation");
  ExecuteRequest request;
  request.ds_connection_id = ctx.ds_connection_id;
  request.command = execute_command_name(params);
  if (const Json* args = params::member(operation, "args"); args != nullptr && args->is_array()) {
    for (const Json& arg : *args) {
      if (arg.is_string()) request.args.push_back(arg.get<std::string>());
    }
  }
  request.cwd = params::text(operation, "cwd");
  if (const Json* truncation = params::member(params::object_or_null(params, "options"), "outputTruncation")) {
    auto config = read_output_truncation_config(json::from_document(*truncation));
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
  const auto stdout_cut = cut_at_output_limit(run->stdout_bytes, run->stdout_dropped);
  const auto stderr_cut = cut_at_output_limit(run->stderr_bytes, run->stderr_dropped);
  TruncatedStreams streams = apply_output_truncation(utf8::lossy(run->stdout_bytes), utf8::lossy(run->stderr_bytes),
                                                     request.output_truncation, stdout_cut, stderr_cut);
  Json result = {{"stdout", std::move(streams.stdout)},
                 {"stderr", std::move(streams.stderr)},
                 {"exitCode", run->exit_code}};
  if (streams.info) result["truncatedInfo"] = *streams.info;
  co_return result;
}

void log_git_error(std::string_view method, const GitOpError& error) {
  if (!log::enabled(log::Level::Warn)) return;
  log::warn(log::target::kDispatch, "git operation failed",
            {log::display("method", method), log::display("error", error.raw_detail())});
}

asio::awaitable<DispatchResult> dispatch_git_stage_and_commit(const DispatchContext& ctx,
                                                              const nlohmann::json& params) {
  auto read = read_git_stage_and_commit_params(json::from_document(params));
  if (!read) co_return fail(git_params_error(read.error()));
  const NorlGitStageAndCommitParams& request = *read;
  auto done = co_await try_on_pool(ctx.pool, [&] { return stage_and_commit_job(ctx.allow_list, ctx.ds_connection_id, request); });
  if (!done) co_return fail(DispatchError{"The changes could not be committed to git: background task failed",
                                          dispatch_code::kChangeFailed});
  co_return std::move(done).value();
}

}  // namespace riruza
