#include "util/files.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <compare>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>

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

// A temporary is ".<stem>.<12 hex digits>.tmp", and its name must fit NAME_MAX like the name it
// replaces. The stem is that name or, for one too long, its start and a hash of the whole, so that
// a temporary's name says which file it belongs to.
constexpr std::size_t kRandomSuffixSize = 17;  // ".<12 hex digits>.tmp"
constexpr std::size_t kStemRoom = NAME_MAX - 1 - kRandomSuffixSize;

std::string temporary_stem(const std::string& name) {
  if (name.size() <= kStemRoom) return name;
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : name) hash = (hash ^ c) * 16777619u;
  char tag[16];
  std::snprintf(tag, sizeof tag, "~%08x", static_cast<unsigned>(hash));
  return name.substr(0, kStemRoom - std::strlen(tag)) + tag;
}

std::string temporary_name(const std::string& stem) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%012llx.tmp",
                static_cast<unsigned long long>(random_word() & 0xffffffffffffULL));
  return "." + stem + suffix;
}

bool is_temporary_of(std::string_view entry, std::string_view stem) {
  if (entry.size() != 1 + stem.size() + kRandomSuffixSize || entry[0] != '.' || entry.substr(1, stem.size()) != stem) {
    return false;
  }
  std::string_view suffix = entry.substr(1 + stem.size());
  if (suffix[0] != '.' || suffix.substr(13) != ".tmp") return false;
  for (char c : suffix.substr(1, 12)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A write that was killed leaves its temporary behind, hidden from listings. One untouched for a
// minute is no write under way (a writer's writes keep its time fresh, and one whose temporary went
// anyway falls back to writing in place). Best effort: a folder that cannot be read is left alone.
// True when none of the stem's temporaries is left there.
constexpr std::time_t kStaleAfterSeconds = 60;

bool remove_stale_temporaries(int dirfd, const std::string& stem) {
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  bool none_left = true;
  const std::time_t now = std::time(nullptr);
  while (const struct dirent* entry = ::readdir(dir)) {
    if ((entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) || !is_temporary_of(entry->d_name, stem)) continue;
    struct stat st;
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - st.st_mtim.tv_sec < kStaleAfterSeconds || ::unlinkat(fd, entry->d_name, 0) != 0) none_left = false;
  }
  ::closedir(dir);
  return none_left;
}

// The files whose folder was looked through and held none of their temporaries. Only a killed write
// leaves one, and a write of this process killed takes the process with it: while it runs, each
// file's folder needs looking through once (among 10,000 entries the look costs a millisecond, 25
// times the write itself on tmpfs). A folder is known by its device, inode number and birth time
// (an inode number alone comes back for a new folder); one whose file system keeps no birth time is
// looked through every time. Another agent killed while writing the same file concurrently leaves
// a temporary that stays until this one restarts.
class CleanFolders {
 public:
  struct Key {
    dev_t device;
    ino_t inode;
    std::int64_t born_sec;
    std::uint32_t born_nsec;
    std::string stem;
    auto operator<=>(const Key&) const = default;
  };

  static std::optional<Key> key_of(int dirfd, const std::string& stem) {
    struct statx stx;
    if (::statx(dirfd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &stx) != 0 ||
        (stx.stx_mask & (STATX_INO | STATX_BTIME)) != (STATX_INO | STATX_BTIME)) {
      return std::nullopt;
    }
    return Key{makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino, stx.stx_btime.tv_sec,
               stx.stx_btime.tv_nsec, stem};
  }

  bool contains(const Key& key) {
    std::lock_guard lock(mutex_);
    return keys_.contains(key);
  }

  void insert(Key key) {
    std::lock_guard lock(mutex_);
    // Bounded: forgetting only costs a look more.
    if (keys_.size() >= kMaxKeys) keys_.clear();
    keys_.insert(std::move(key));
  }

 private:
  static constexpr std::size_t kMaxKeys = 4096;
  std::mutex mutex_;
  std::set<Key> keys_;
};

void remove_stale_temporaries_once(int dirfd, const std::string& stem) {
  static CleanFolders clean;
  auto key = CleanFolders::key_of(dirfd, stem);
  if (key && clean.contains(*key)) return;
  if (remove_stale_temporaries(dirfd, stem) && key) clean.insert(std::move(*key));
}

// The extended attributes of an open file, ACLs included (system.posix_acl_*): name to value. None
// where the file system keeps none; nullopt where they cannot be read.
using Attributes = std::map<std::string, std::string>;

std::optional<std::string> attribute_value(int fd, const char* name) {
  std::string value;
  for (int tries = 0; tries < 8; ++tries) {
    ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return std::nullopt;
    value.resize(static_cast<std::size_t>(size));
    size = ::fgetxattr(fd, name, value.data(), value.size());
    if (size >= 0) {
      value.resize(static_cast<std::size_t>(size));
      return value;
    }
    if (errno != ERANGE) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Attributes> attributes_of(int fd) {
  std::string names;
  for (int tries = 0;; ++tries) {
    ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP ? std::optional<Attributes>(Attributes{}) : std::nullopt;
    names.resize(static_cast<std::size_t>(size));
    size = ::flistxattr(fd, names.data(), names.size());
    if (size >= 0) {
      names.resize(static_cast<std::size_t>(size));
      break;
    }
    if (errno != ERANGE || tries == 8) return std::nullopt;
  }
  Attributes out;
  for (std::size_t at = 0; at < names.size();) {
    const char* name = names.c_str() + at;
    at += std::strlen(name) + 1;
    auto value = attribute_value(fd, name);
    if (!value) return std::nullopt;
    out.emplace(name, std::move(*value));
  }
  return out;
}

// Gives the new file exactly the old one's attributes: copies what differs and removes what the new
// file was born with (a folder's default ACL) and the old one lacks. False where any of it is refused.
bool copy_attributes(const Attributes& from, int to) {
  auto born = attributes_of(to);
  if (!born) return false;
  for (const auto& [name, value] : from) {
    auto it = born->find(name);
    if (it != born->end() && it->second == value) continue;
    if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) return false;
  }
  for (const auto& [name, value] : *born) {
    if (!from.contains(name) && ::fremovexattr(to, name.c_str()) != 0) return false;
  }
  return true;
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

Result<std::optional<std::filesystem::path>, std::string> keep_if_unloadable(
    const std::filesystem::path& path, const std::function<bool(std::string_view bytes)>& loads) {
  using Kept = std::optional<std::filesystem::path>;
  auto bytes = read_all(path);
  if (!bytes || loads(*bytes)) return Kept{};
  struct stat st;
  const mode_t bits = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0600;
  const std::time_t now = std::time(nullptr);
  struct tm utc;
  char stamp[32] = "";
  if (::gmtime_r(&now, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path.filename().native() + ".unreadable-" + stamp;
  for (int n = 1; n <= 100; ++n) {
    const std::filesystem::path copy = path.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, bits));
    if (!out) {
      if (errno == EEXIST) continue;
      return fail(error_text(errno));
    }
    int e = riruza::write_all(out.get(), *bytes);
    if (e == 0 && ::fsync(out.get()) != 0) e = errno;
    if (e == 0 && out.close() != 0) e = errno;
    if (e != 0) {
      ::unlink(copy.c_str());
      return fail(error_text(e));
    }
    return Kept{copy};
  }
  return fail(error_text(EEXIST));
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

namespace {

// The file as it is before a write: its metadata, its attributes, and whether a new file renamed
// over it would be the same file to everyone who uses it.
struct Existing {
  struct stat st;
  Attributes attributes;
  bool replaceable = false;
};

// Looks at the regular file `name` (already checked writable) through a descriptor of its own, so
// that what is judged is one file.
Result<Existing, std::error_code> look_at(int dirfd, const std::string& name) {
  const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | flags));
  // A file that may be written but not read: opening it for writing changes nothing yet.
  if (!fd && errno == EACCES) fd.reset(::openat(dirfd, name.c_str(), O_WRONLY | flags));
  if (!fd) return fail(sys_error(errno));
  if (auto ok = require_regular(fd.get()); !ok) return fail(ok.error());
  Existing out;
  if (::fstat(fd.get(), &out.st) != 0) return fail(sys_error(errno));
  // Another name of the file would keep the old bytes; a user other than root cannot give a new file
  // to another owner.
  if (out.st.st_nlink != 1) return out;
  if (::geteuid() != 0 && out.st.st_uid != ::geteuid()) return out;
  auto attributes = attributes_of(fd.get());
  if (!attributes) return out;
  out.attributes = std::move(*attributes);
  out.replaceable = true;
  return out;
}

// Makes the new file `fd` what `old` was: its owner and group, attributes and permission bits.
// False where the process may not (the caller then writes in place instead).
bool take_over_identity(int fd, const Existing& old) {
  struct stat now;
  if (::fstat(fd, &now) != 0) return false;
  if ((now.st_uid != old.st.st_uid || now.st_gid != old.st.st_gid) &&
      ::fchown(fd, old.st.st_uid, old.st.st_gid) != 0) {
    return false;
  }
  // After the owner (chown(2) clears set-id bits and file capabilities) and before the bits (an ACL
  // sets the group bits from its mask, which the old bits hold already).
  if (!copy_attributes(old.attributes, fd)) return false;
  if (::fchmod(fd, old.st.st_mode & 07777) != 0) return false;
  return ::fstat(fd, &now) == 0 && now.st_uid == old.st.st_uid && now.st_gid == old.st.st_gid &&
         (now.st_mode & 07777) == (old.st.st_mode & 07777);
}

}  // namespace

Status<std::error_code> replace_at(int dirfd, const std::string& name, std::string_view bytes, mode_t mode) {
  const std::string stem = temporary_stem(name);
  remove_stale_temporaries_once(dirfd, stem);

  struct stat st;
  std::optional<Existing> old;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return fail(sys_error(errno));
  } else if (S_ISLNK(st.st_mode)) {
    return fail(sys_error(ELOOP));
  } else if (S_ISDIR(st.st_mode)) {
    return fail(sys_error(EISDIR));
  } else if (!S_ISREG(st.st_mode)) {
    return fail(make_error_code(FileErrc::not_regular_file));
  } else if (::faccessat(dirfd, name.c_str(), W_OK, AT_EACCESS) != 0) {
    // A file the process may not write stays refused, although its folder would let it be replaced.
    return fail(sys_error(errno));
  } else {
    auto looked = look_at(dirfd, name);
    if (!looked) return fail(looked.error());
    if (!looked->replaceable) return overwrite_at(dirfd, name, bytes, mode);
    old = std::move(*looked);
  }

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = temporary_name(stem);
    // Private until it has the old file's bits: nobody else may open it half written.
    fd = ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, old ? 0600 : mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    int e = errno;
    // A folder that refuses new files leaves the write in place as the only one the process may make.
    if (old && (e == EACCES || e == EPERM)) return overwrite_at(dirfd, name, bytes, mode);
    return fail(sys_error(e));
  }
  UniqueFd file(fd);
  auto discard = [&] {
    if (file.get() >= 0) file.close();
    ::unlinkat(dirfd, temp.c_str(), 0);
  };
  if (int e = riruza::write_all(fd, bytes)) {
    discard();
    return fail(sys_error(e));
  }
  // The owner goes after the bytes: writing clears set-id bits and file capabilities.
  if (old && !take_over_identity(fd, *old)) {
    discard();
    return overwrite_at(dirfd, name, bytes, mode);
  }
  if (::fsync(fd) != 0 || file.close() != 0) {
    int e = errno;
    discard();
    return fail(sys_error(e));
  }
  if (::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0) {
    // Something mounted on the file (EBUSY), a sticky folder (EPERM), ...: the file itself may still
    // be written.
    discard();
    return overwrite_at(dirfd, name, bytes, mode);
  }
  return Unit{};
}

}  // namespace riruza::files
