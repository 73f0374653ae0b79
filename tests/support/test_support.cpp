/*
 * Gives tests temporary folders, scratch mounts, file helpers and child processes. Both ways of
 * running a program directly start it as the leader of its own process group, so that killing the
 * negative pid also reaches the helpers it started. run_process collects output through pipes
 * until it ends, while BackgroundProcess sends it to files that can be read while the program
 * runs. Scratch mounts call the system's mount tools through run_process and report why a mount is
 * not possible instead of failing.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace riruza::test {

TempDir::TempDir() {
  // mkdtemp overwrites the X's in this buffer, so the path is taken from it only after the call.
  std::string tmpl = (std::filesystem::temp_directory_path() / "riruza-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave folders without permissions behind; give them back before removing.
  std::string cmd = "chmod -R u+rwx '" + path_.string() + "' 2>/dev/null";
  (void)std::system(cmd.c_str());
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

// Every kind starts from a tmpfs at `base`; overlay and ext4 are then mounted beside it, out of
// material kept inside it. On a failure null is returned, and dropping `m` unmounts whatever was
// already mounted. `why_not` is written without a check, so it must not be null.
std::unique_ptr<ScratchMount> ScratchMount::make(const std::string& kind, std::string* why_not) {
  std::unique_ptr<ScratchMount> m(new ScratchMount);
  auto mount = [&](const std::vector<std::string>& argv, const std::filesystem::path& at) {
    std::filesystem::create_directories(at);
    ProcessResult r = run_process(argv);
    if (r.exit_code != 0) {
      *why_not = "cannot mount " + kind + " here (" + r.err + ")";
      return false;
    }
    // Recorded only after success, so the destructor unmounts just what is there.
    m->mounted_.push_back(at);
    return true;
  };
  const std::filesystem::path base = m->dir_.path() / "base";
  if (!mount({"mount", "-t", "tmpfs", "-o", "size=64m", "riruza-test", base.string()}, base)) return nullptr;
  m->root_ = base;
  if (kind == "overlay") {
    for (const char* d : {"lower", "upper", "work"}) std::filesystem::create_directories(base / d);
    m->root_ = m->dir_.path() / "overlay";
    // Overlay needs upperdir and workdir on one filesystem, which the shared tmpfs provides.
    const std::string options = "lowerdir=" + (base / "lower").string() + ",upperdir=" + (base / "upper").string() +
                                ",workdir=" + (base / "work").string();
    if (!mount({"mount", "-t", "overlay", "-o", options, "riruza-test", m->root_.string()}, m->root_)) return nullptr;
  } else if (kind == "ext4") {
    // The 16M image lives in the 64m tmpfs, so the loop mount depends on `base` staying mounted.
    const std::filesystem::path image = base / "image";
    if (run_process({"mkfs.ext4", "-q", "-E", "root_owner=0:0", image.string(), "16M"}).exit_code != 0) {
      *why_not = "mkfs.ext4 failed";
      return nullptr;
    }
    m->root_ = m->dir_.path() / "ext4";
    if (!mount({"mount", "-o", "loop", image.string(), m->root_.string()}, m->root_)) return nullptr;
  } else if (kind != "tmpfs") {
    *why_not = "unknown kind " + kind;
    return nullptr;
  }
  return m;
}

ScratchMount::~ScratchMount() {
  // Newest first, because the later mount uses files in the earlier one. The lazy unmount detaches
  // even a mount that is still in use.
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) (void)run_process({"umount", "-l", it->string()});
}

// Takes a forked child's pid and the pipe it reports through. The parent's write end has to be
// closed first, or the read below would never reach end of file.
std::pair<std::string, int> child_report(int pid, int out[2]) {
  ::close(out[1]);
  std::string report;
  char buf[4096];
  // Reads to the end before waiting; a child with more to say than the pipe holds would otherwise
  // block and never exit.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // This is the raw wait status, to be taken apart with WIFEXITED and its kin, not an exit code.
  return {report, status};
}

bool drop_from_page_cache(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Dirty pages are not dropped, so the file is synced first. An empty file has no pages to drop
  // and gives false.
  bool dropped = ::fsync(fd) == 0 && ::fstat(fd, &st) == 0 && st.st_size > 0 &&
                 ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  if (dropped) {
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      dropped = false;
    } else {
      const long page = ::sysconf(_SC_PAGESIZE);
      // One byte per page, rounded up: 5000 bytes with 4096-byte pages give (5000 + 4095) / 4096 =
      // 2.
      std::vector<unsigned char> resident((size + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page));
      // The advice may be ignored by the kernel, so mincore checks it: the low bit marks a page in
      // memory, and one such page makes the result false. Mapping the file without touching it
      // loads nothing.
      dropped = ::mincore(map, size, resident.data()) == 0 &&
                std::none_of(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; });
      ::munmap(map, size);
    }
  }
  ::close(fd);
  return dropped;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // Missing parent folders are created, and an existing file is replaced.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

namespace {

// The current environment with `env` applied: entries replace or add, std::nullopt removes.
std::vector<std::string> merged_environment(const std::map<std::string, std::optional<std::string>>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // Splits at the first '=' only, so "A=b=c" becomes A with the value "b=c".
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  return env_strings;
}

// The pointers lead into `strings`, which must stay alive and unchanged while they are used. The
// null at the end is how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts argv[0] (looked up in PATH) in a process group of its own, with the environment changed by
// `env` and the standard streams set up by `streams`; posix_spawnp's result.
int spawn_in_own_group(const std::vector<std::string>& argv,
                       const std::map<std::string, std::optional<std::string>>& env,
                       const posix_spawn_file_actions_t* streams, pid_t* pid) {
  std::vector<std::string> env_strings = merged_environment(env);
  std::vector<char*> envp = pointers(env_strings);
  std::vector<std::string> args = argv;
  std::vector<char*> argp = pointers(args);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child's pid, which is what lets callers
  // kill(-pid).
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = posix_spawnp(pid, argp[0], streams, &attr, argp.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env, int timeout_ms,
                          const std::string& stdin_data) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of other programs; the dup2 copies on 0 to 2 do not inherit
  // the flag.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  // File actions run in the order added, so this must follow the dup2 calls, which still need the
  // pipe ends numbered 3 and up.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid;
  int rc = spawn_in_own_group(argv, env, &fa, &pid);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProcessResult result;
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // The code a shell gives for a command it cannot find.
    result.exit_code = 127;
    result.err = "spawn failed";
    return result;
  }
  if (!stdin_data.empty()) {
    ssize_t w = ::write(in_pipe[1], stdin_data.data(), stdin_data.size());
    (void)w;
  }
  ::close(in_pipe[1]);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::array<pollfd, 2> fds{{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
  int open_fds = 2;
  bool killed = false;
  // Both streams are drained together, so a program that fills one pipe while the other is quiet
  // does not stall. The loop ends when both reach end of file, or after the kill once nothing more
  // comes.
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // At the deadline the whole group is killed, once, and reading goes on for output still in the
    // pipes.
    if (left.count() <= 0 && !killed) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    int n = ::poll(fds.data(), fds.size(), killed ? 1000 : static_cast<int>(std::max<long>(1, left.count())));
    // An interrupted poll is simply repeated; the deadline is worked out afresh each time.
    if (n < 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream no longer wakes the loop.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
      }
    }
    // A process that left the group may hold a pipe open after the kill; one silent second is
    // enough to give up on it.
    if (killed && n == 0) break;
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Reap what the program left behind in its process group (e.g. a web view's helpers).
  ::kill(-pid, SIGKILL);
  // Death by a signal, as after a timeout, gives -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::optional<std::string>>& env) {
  // With files instead of pipes nobody has to drain the output for the program to keep running.
  std::string out_path = (dir_ / "stdout").string(), err_path = (dir_ / "stderr").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The test's own sockets (a hub's listener, say) must close when the test closes them.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid;
  int rc = spawn_in_own_group(argv, env, &fa, &pid);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("spawn failed: " + argv[0]);
  pid_ = pid;
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

bool BackgroundProcess::running() {
  if (reaped_) return false;
  // waitpid gives 0 while the program runs. A pid can be reaped only once, so the result is
  // remembered, with the status kept for wait().
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

ProcessResult BackgroundProcess::wait(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // running() also reaps the program and fills `status_`, so the loop ends within about 20 ms of
  // its exit.
  while (running() && std::chrono::steady_clock::now() < deadline) {
    ::usleep(20'000);
  }
  ProcessResult result;
  // Still not reaped means the time ran out: the group is killed and the code is -1. A later
  // wait() finds the signal in `status_` and gives -1 again.
  if (!reaped_) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
    result.exit_code = -1;
  } else {
    result.exit_code = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  // Helpers the program started (e.g. a web view's processes) go with it.
  ::kill(-pid_, SIGKILL);
  // Read after the kill, so the files hold what was written up to the end.
  result.out = out();
  result.err = err();
  return result;
}

std::string BackgroundProcess::out() const { return read_file(dir_ / "stdout"); }
std::string BackgroundProcess::err() const { return read_file(dir_ / "stderr"); }

int shell(const std::string& command) {
  int status = std::system(command.c_str());
  // system returns a wait status, so "exit 3" arrives as 768 and is decoded to 3; a signal or a
  // failed start gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Captures standard output only, and gives an empty string when the shell cannot be started.
std::string shell_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace riruza::test
