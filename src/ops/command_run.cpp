#include "ops/command_run.hpp"

#include <cerrno>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "access/safe_path.hpp"
#include "util/utf8.hpp"

namespace riruza {

namespace {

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

}  // namespace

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

}  // namespace riruza
