#include "util/files.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <locale.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "util/fd.hpp"

namespace riruza::files {

namespace {

class FileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "files"; }
  std::string message(int code) const override {
    switch (static_cast<FileErrc>(code)) {
      case FileErrc::not_regular_file: return "it is not a regular file";
    }
    return "unknown files error";
  }
};

std::error_code sys_error(int errnum) { return {errnum, std::system_category()}; }

std::uint64_t random_word() {
  std::uint64_t word = 0;
  if (::getrandom(&word, sizeof word, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof word)) return word;
  // O_EXCL settles any clash; the name only has to differ between concurrent writers.
  static std::atomic<std::uint64_t> counter{0};
  auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return now ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(0x9e3779b97f4a7c15u);
}

std::string temporary_name(const std::string& name) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%012llx.tmp",
                static_cast<unsigned long long>(random_word() & 0xffffffffffffULL));
  // The name of the new file must fit NAME_MAX like the one it replaces.
  const std::size_t room = NAME_MAX - 1 - std::strlen(suffix);
  std::string out(".");
  out.append(name, 0, room);
  out += suffix;
  return out;
}

// The file a path names once its links are followed, as open(2) follows them: a dangling link
// names the file it would create.
Result<std::filesystem::path, int> final_target(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string link(PATH_MAX, '\0');
    ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n < 0) return fail(errno);
    link.resize(static_cast<std::size_t>(n));
    std::filesystem::path next(link);
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return fail(ELOOP);
}

}  // namespace

const std::error_category& file_category() {
  static const FileCategory category;
  return category;
}

std::error_code make_error_code(FileErrc e) { return {static_cast<int>(e), file_category()}; }

std::string error_text(int errnum) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const char* text = c_locale ? strerror_l(errnum, c_locale) : "Unknown error";
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return error_text(ec.value());
  }
  return ec.message();
}

Status<std::error_code> require_regular(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(sys_error(errno));
  if (S_ISDIR(st.st_mode)) return fail(sys_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(make_error_code(FileErrc::not_regular_file));
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(sys_error(errno));
  return Unit{};
}

Result<std::string, std::string> read_all(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(error_text(errno));
  if (auto ok = require_regular(fd.get()); !ok) return fail(error_text(ok.error()));
  auto read = read_to_end(fd.get());
  if (!read) return fail(error_text(read.error()));
  return std::move(read->bytes);
}

Status<std::string> create_parent_dirs(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  if (parent.empty()) return Unit{};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return fail(error_text(ec));
  return Unit{};
}

Status<std::string> write_all(const std::filesystem::path& path, std::string_view bytes, int mode) {
  auto target = final_target(path);
  if (!target) return fail(error_text(target.error()));
  const std::string name = target->filename().native();
  if (name.empty() || name == "." || name == "..") {
    // "x/" or "x/." names a folder, which the plain open refuses with the system's own error.
    auto written = overwrite_at(AT_FDCWD, target->native(), bytes, static_cast<mode_t>(mode));
    if (!written) return fail(error_text(written.error()));
    return Unit{};
  }
  const std::filesystem::path folder = target->has_parent_path() ? target->parent_path() : ".";
  UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(error_text(errno));
  auto written = replace_at(dir.get(), name, bytes, static_cast<mode_t>(mode));
  if (!written) return fail(error_text(written.error()));
  return Unit{};
}

Status<std::error_code> overwrite_at(int dirfd, const std::string& name, std::string_view bytes, mode_t mode) {
  UniqueFd fd(::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode));
  if (!fd) return fail(sys_error(errno));
  if (auto ok = require_regular(fd.get()); !ok) return ok;
  if (int e = riruza::write_all(fd.get(), bytes)) return fail(sys_error(e));
  if (fd.close() != 0) return fail(sys_error(errno));
  return Unit{};
}

Status<std::error_code> replace_at(int dirfd, const std::string& name, std::string_view bytes, mode_t mode) {
  struct stat old;
  bool exists = true;
  if (::fstatat(dirfd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return fail(sys_error(errno));
    exists = false;
  } else if (S_ISLNK(old.st_mode)) {
    return fail(sys_error(ELOOP));
  } else if (S_ISDIR(old.st_mode)) {
    return fail(sys_error(EISDIR));
  } else if (!S_ISREG(old.st_mode)) {
    return fail(make_error_code(FileErrc::not_regular_file));
  } else if (::faccessat(dirfd, name.c_str(), W_OK, AT_EACCESS) != 0) {
    // A file the process may not write stays refused, although its folder would let it be replaced.
    return fail(sys_error(errno));
  }

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = temporary_name(name);
    // Private until it has the old file's bits: nobody else may open it half written.
    fd = ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, exists ? 0600 : mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    int e = errno;
    if (exists && (e == EACCES || e == EPERM)) return overwrite_at(dirfd, name, bytes, mode);
    return fail(sys_error(e));
  }
  UniqueFd file(fd);
  auto discard = [&](int e) {
    if (file.get() >= 0) file.close();
    ::unlinkat(dirfd, temp.c_str(), 0);
    return fail(sys_error(e));
  };
  if (int e = riruza::write_all(fd, bytes)) return discard(e);
  if (exists) {
    // Only root may give the file away; others may still keep its group.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    struct stat now;
    if (::fstat(fd, &now) != 0) return discard(errno);
    mode_t bits = old.st_mode & 07777;
    // A set-id bit stays only with the owner or group it was set for.
    if (now.st_uid != old.st_uid) bits &= ~static_cast<mode_t>(S_ISUID);
    if (now.st_gid != old.st_gid) bits &= ~static_cast<mode_t>(S_ISGID);
    if (::fchmod(fd, bits) != 0) return discard(errno);
  }
  if (::fsync(fd) != 0) return discard(errno);
  if (file.close() != 0) return discard(errno);
  if (::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0) return discard(errno);
  return Unit{};
}

}  // namespace riruza::files
