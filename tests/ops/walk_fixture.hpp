#pragma once
// A data source in a temporary folder for the listing, search and suggestion tests.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "access/allowlist.hpp"
#include "../support/test_support.hpp"
#include "util/time.hpp"

namespace riruza::test {

inline constexpr const char* kDs = "ds-1";

class DataSourceDir {
 public:
  DataSourceDir() {
    std::filesystem::create_directories(root());
    std::filesystem::create_directories(outside());
    allow_list.entries[kDs].root_path = root();
  }
  std::filesystem::path root() const { return dir_.path() / "root"; }
  std::filesystem::path outside() const { return dir_.path() / "outside"; }
  const std::filesystem::path& base() const { return dir_.path(); }

  void file(const std::string& rel, const std::string& bytes = "x") const { write_file(root() / rel, bytes); }
  void folder(const std::string& rel) const { std::filesystem::create_directories(root() / rel); }
  void link(const std::string& rel, const std::filesystem::path& target) const {
    std::filesystem::create_directories((root() / rel).parent_path());
    std::filesystem::create_symlink(target, root() / rel);
  }

  AllowList allow_list;

 private:
  TempDir dir_;
};

// Sets a file's modification time (without following a final link).
inline void set_mtime(const std::filesystem::path& path, std::string_view rfc3339) {
  const auto t = timefmt::parse_rfc3339(rfc3339).value();
  const auto ns = t.time_since_epoch().count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Sets a file's modification time from seconds since the epoch, as far out as the file system keeps;
// true when it kept exactly that time.
inline bool set_mtime_seconds(const std::filesystem::path& path, std::int64_t seconds, long nanos) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = seconds;
  times[0].tv_nsec = times[1].tv_nsec = nanos;
  struct stat st;
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::lstat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec == seconds && st.st_mtim.tv_nsec == nanos;
}

// Runs `body` in a child process as the unprivileged user 65534 and gives its exit status (the body's
// return value, or 255 when the switch failed). Folders above the test's files must be searchable.
inline int run_as_nobody(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(255);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 254;
}

}  // namespace riruza::test
