#include "ops/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
// glibc 2.36 declares pidfd_open without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "util/fd.hpp"

extern char** environ;

namespace riruza {
namespace {

bool is_existing_folder(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folders of PATH are searched by the agent, not by the child: an empty or relative entry would
// otherwise name the working folder, which lies in a data source the hub can write to.
Result<std::string, int> find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  if (program.empty()) return fail(ENOENT);
  const char* env_path = std::getenv("PATH");
  std::string search = env_path != nullptr ? env_path : "/bin:/usr/bin";
  int error = ENOENT;
  std::string_view rest = search;
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (dir.starts_with('/')) {
      std::string candidate(dir);
      if (!candidate.ends_with('/')) candidate += '/';
      candidate += program;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        error = EACCES;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return fail(error);
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns 0 or the error of the first step that failed.
  int prepare(const std::filesystem::path& working_dir, int stdout_fd, int stderr_fd) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    int rc = 0;
    auto step = [&rc](int r) {
      if (rc == 0) rc = r;
    };
    step(posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0));
    step(posix_spawn_file_actions_adddup2(&actions_, stdout_fd, 1));
    step(posix_spawn_file_actions_adddup2(&actions_, stderr_fd, 2));
    step(posix_spawn_file_actions_addchdir_np(&actions_, working_dir.c_str()));
    // Whatever the agent holds (the hub's socket above all) stays with the agent, O_CLOEXEC or not.
    step(posix_spawn_file_actions_addclosefrom_np(&actions_, 3));
    step(posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    step(posix_spawnattr_setsigmask(&attr_, &none));
    // Dispositions set to ignore (SIGPIPE, by the agent or its libraries) would survive the exec.
    step(posix_spawnattr_setsigdefault(&attr_, &all));
    return rc;
  }

  int spawn(pid_t& pid, const std::string& path, const std::vector<std::string>& argv_text) {
    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    for (const auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return posix_spawn(&pid, path.c_str(), &actions_, &attr_, argv.data(), environ);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Keeps the first `limit` bytes of a stream and counts the rest.
class StreamSink {
 public:
  StreamSink(std::string& kept, DroppedOutput& dropped, std::size_t limit)
      : kept_(kept), dropped_(dropped), limit_(limit) {}

  void add(const char* bytes, std::size_t size) {
    const std::size_t room = limit_ > kept_.size() ? limit_ - kept_.size() : 0;
    const std::size_t taken = std::min(room, size);
    kept_.append(bytes, taken);
    if (taken == size) return;
    dropped_.bytes += size - taken;
    dropped_.line_ends += static_cast<std::uint64_t>(std::count(bytes + taken, bytes + size, '\n'));
    dropped_.ends_with_line_end = bytes[size - 1] == '\n';
  }

 private:
  std::string& kept_;
  DroppedOutput& dropped_;
  std::size_t limit_;
};

// Drains both pipes together, so that a child filling one of them never waits on the other.
int read_both(int out_fd, int err_fd, StreamSink& out, StreamSink& err) {
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::array<StreamSink*, 2> sinks{&out, &err};
  int open_count = 2;
  std::array<char, 65536> buf;
  while (open_count > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return errno;
      if (n == 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open_count;
      } else {
        sinks[i]->add(buf.data(), static_cast<std::size_t>(n));
      }
    }
  }
  return 0;
}

// Waits for the exit through a process descriptor when the kernel offers one; -1 for a signal death.
Result<int, int> wait_for_exit(pid_t pid, const UniqueFd& pidfd) {
  siginfo_t info{};
  while (true) {
    int rc = pidfd.get() >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED)
                              : ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    if (rc == 0) break;
    if (errno != EINTR) return fail(errno);
  }
  return info.si_code == CLD_EXITED ? info.si_status : -1;
}

ProcessFailure failure(int errnum, const std::filesystem::path& working_dir) {
  return {IoError::os(errnum), errnum == ENOENT && !is_existing_folder(working_dir)};
}

}  // namespace

Result<ProcessOutput, ProcessFailure> run_process_to_end(const ProcessCommand& command) {
  // A missing working folder and a missing program both fail the start with ENOENT: tell them apart
  // before starting.
  struct stat st;
  if (::stat(command.working_dir.c_str(), &st) != 0 && errno == ENOENT) {
    return fail(ProcessFailure{IoError::os(ENOENT), true});
  }
  auto path = find_program(command.program);
  if (!path) return fail(failure(path.error(), command.working_dir));

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(failure(errno, command.working_dir));
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(failure(errno, command.working_dir));
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  std::vector<std::string> argv;
  argv.reserve(command.args.size() + 1);
  argv.push_back(command.program);
  argv.insert(argv.end(), command.args.begin(), command.args.end());

  pid_t pid = 0;
  {
    SpawnSetup setup;
    int rc = setup.prepare(command.working_dir, out_write.get(), err_write.get());
    if (rc == 0) rc = setup.spawn(pid, *path, argv);
    if (rc != 0) return fail(failure(rc, command.working_dir));
  }
  out_write.reset();
  err_write.reset();
  UniqueFd pidfd(pidfd_open(pid, 0));

  ProcessOutput output;
  StreamSink out_sink(output.stdout_bytes, output.stdout_dropped, command.output_limit);
  StreamSink err_sink(output.stderr_bytes, output.stderr_dropped, command.output_limit);
  int read_error = read_both(out_read.get(), err_read.get(), out_sink, err_sink);
  // Closing the read ends first lets a child still writing end on a broken pipe instead of blocking.
  out_read.reset();
  err_read.reset();
  auto exit_code = wait_for_exit(pid, pidfd);
  if (read_error != 0) return fail(ProcessFailure{IoError::os(read_error)});
  if (!exit_code) return fail(ProcessFailure{IoError::os(exit_code.error())});
  output.exit_code = *exit_code;
  return output;
}

}  // namespace riruza
