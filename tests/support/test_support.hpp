#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace riruza::test {

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);
// Puts the file's bytes out of the page cache (written back first): its next read has to wait for
// the disk. False when the kernel kept some of them anyway.
bool drop_from_page_cache(const std::filesystem::path& path);

struct ProcessResult {
  int exit_code = -1;  // -1 when a signal ended it
  std::string out;
  std::string err;
};

// Runs a program to its end (or until `timeout_ms`, then kills it), capturing both streams.
// `env` entries replace or add variables; a value of std::nullopt removes one.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env = {},
                          int timeout_ms = 30000, const std::string& stdin_data = "");

// A program started in the background, in a process group of its own, with its standard output and
// error going to files; the group is killed if it still runs when the object goes.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv,
                    const std::map<std::string, std::optional<std::string>>& env = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  int pid() const { return pid_; }
  bool running();
  // Waits for the end (killing the group after `timeout_ms`); the exit code and both streams.
  ProcessResult wait(int timeout_ms = 30000);
  // What the program has written so far.
  std::string out() const;
  std::string err() const;

 private:
  TempDir dir_;
  int pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// A file system of a known kind mounted in a fresh folder for one test, and unmounted when the
// object goes: "tmpfs", "overlay" (over tmpfs layers) or "ext4" (on a loop device). Mounting needs
// root and a system that allows it; `make` says why not otherwise.
class ScratchMount {
 public:
  static std::unique_ptr<ScratchMount> make(const std::string& kind, std::string* why_not);
  ~ScratchMount();
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;
  const std::filesystem::path& path() const { return root_; }

 private:
  ScratchMount() = default;
  TempDir dir_;
  std::vector<std::filesystem::path> mounted_;  // innermost last
  std::filesystem::path root_;
};

// What a forked child wrote into `out` (a pipe whose write end only it still needs) until it
// exited, and its wait status.
std::pair<std::string, int> child_report(int pid, int out[2]);

// Runs a shell command line; its exit status.
int shell(const std::string& command);
// Runs a shell command line; its standard output.
std::string shell_output(const std::string& command);

}  // namespace riruza::test
