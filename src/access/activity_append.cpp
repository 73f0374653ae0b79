#include "access/activity_append.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "access/activity_line.hpp"
#include "access/activity_rotation.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"

namespace riruza {

namespace {

// Whether the file's last byte, before `size`, is anything but a line break. Read for a reason: an
// append onto a cut-short line would make one unreadable line of the two, and the restore would
// lose the new entry with the old fragment.
bool ends_inside_a_line(int fd, off_t size) {
  if (size <= 0) return false;
  char last = '\n';
  return ::pread(fd, &last, 1, size - 1) == 1 && last != '\n';
}

}  // namespace

Status<std::string> append_jsonl(const std::filesystem::path& path, const ActivityLogEntry& entry) {
  std::string line = activity_line(entry);
  // One lock for the size test, the rotation and the write: two appends that both saw a large
  // file would otherwise rotate twice and move the fresh file over the rotated history.
  static std::mutex file_mutex;
  std::lock_guard lock(file_mutex);
  // Opened by name for every entry: a file moved away (by the user, by a rotation tool) gets no
  // more lines, the next entry starts a new one. Readable too, for its last byte.
  auto open_file = [&path] { return UniqueFd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600)); };
  UniqueFd fd = open_file();
  if (!fd) {
    // The folders are made only once the open failed: when they cannot be, theirs is the error told.
    if (auto made = files::create_parent_dirs(path); !made) return made;
    fd = open_file();
    if (!fd) return fail(files::error_text(errno));
  }
  // Where the line starts. A write cut short (a full disk, a size limit) is cut back to it: a partial
  // line left at the end would swallow the next entry, and the restore would drop both.
  struct stat st;
  off_t start = ::fstat(fd.get(), &st) == 0 ? st.st_size : -1;
  if (start >= 0 && static_cast<std::uint64_t>(start) > kActivityRotateBytes) {
    fd.reset();
    if (auto rotated = rotate(path); !rotated) return rotated;
    fd = open_file();
    if (!fd) return fail(files::error_text(errno));
    start = ::fstat(fd.get(), &st) == 0 ? st.st_size : -1;
  }
  if (ends_inside_a_line(fd.get(), start)) line.insert(line.begin(), '\n');
  std::size_t done = 0;
  if (int e = write_all(fd.get(), line, &done)) {
    if (done > 0 && start >= 0) {
      [[maybe_unused]] const int cut = ::ftruncate(fd.get(), start);  // the write's error is the one reported
    }
    return fail(files::error_text(e));
  }
  if (fd.close() != 0) {
    int e = errno;
    // The file system reports a failed write only now: what it kept of the line goes.
    if (start >= 0) {
      [[maybe_unused]] const int cut = ::truncate(path.c_str(), start);
    }
    return fail(files::error_text(e));
  }
  return Unit{};
}

}  // namespace riruza
