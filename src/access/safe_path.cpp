#include "access/safe_path.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "access/containment.hpp"
#include "util/files.hpp"
#include "util/no_wait.hpp"

namespace riruza {

namespace {

class SafePathCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "safe_path"; }
  std::string message(int code) const override {
    switch (static_cast<SafePathErrc>(code)) {
      case SafePathErrc::escapes_root: return "the path leads outside the data source root";
      case SafePathErrc::nul_in_path: return "file name contained an unexpected NUL byte";
    }
    return "unknown safe_path error";
  }
};

template <class T>
using Outcome = Result<T, std::error_code>;

std::error_code sys_error(int errnum) { return {errnum, std::system_category()}; }
Failure<std::error_code> fail_errno(int errnum) { return fail(sys_error(errnum)); }
Failure<std::error_code> fail_escape() { return fail(make_error_code(SafePathErrc::escapes_root)); }

// How often a step is tried again when the path changed under it; a change that persists refuses.
constexpr int kAttempts = 3;

std::atomic<bool> g_component_walk{false};

bool use_openat2() {
  // Older kernels and some sandboxes refuse the call itself; probe once.
  static const bool available = [] {
    int fd = raw_openat2(AT_FDCWD, "/", O_PATH | O_CLOEXEC, 0, RESOLVE_NO_SYMLINKS);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }();
  return available && !g_component_walk.load(std::memory_order_relaxed);
}

// The errors by which reaching a canonical path tells that a link appeared on it.
bool means_path_changed(int errnum) { return errnum == ELOOP || errnum == EXDEV || errnum == EAGAIN; }

Outcome<UniqueFd> from_fd(int fd) {
  if (fd < 0) return fail_errno(errno);
  return UniqueFd(fd);
}

// One step of the walk: a name inside `dirfd` that must be a folder, never a link.
Outcome<UniqueFd> open_folder_step(int dirfd, const std::string& name) {
  UniqueFd fd(::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail_errno(errno);
  FileStat st;
  if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
  if (S_ISLNK(st.st_mode)) return fail_errno(ELOOP);
  if (!S_ISDIR(st.st_mode)) return fail_errno(ENOTDIR);
  return fd;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The openat walk for kernels without openat2, with the kernel's rules for a path that ends in "/"
// or "/." (the last component must be a folder; O_CREAT on it is EISDIR).
Outcome<UniqueFd> walk_beneath(int dirfd, const std::string& rel, int flags, mode_t mode) {
  auto names = split_path(rel);
  if (names.empty()) names.push_back({PathComponent::Kind::CurDir, {}});
  const bool dot_tail = ends_with(rel, "/.") && names.back().kind == PathComponent::Kind::Name;
  const bool slash_tail = !dot_tail && ends_with(rel, "/") && names.back().kind == PathComponent::Kind::Name;
  UniqueFd held;
  int cur = dirfd;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& c = names[i];
    if (c.kind == PathComponent::Kind::ParentDir || c.kind == PathComponent::Kind::Root) return fail_errno(EXDEV);
    const std::string& name = c.kind == PathComponent::Kind::CurDir ? std::string(".") : c.name;
    if (i + 1 < names.size()) {
      if (c.kind == PathComponent::Kind::CurDir) continue;
      auto next = open_folder_step(cur, name);
      if (!next) return next;
      held = std::move(*next);
      cur = held.get();
      continue;
    }
    if (!dot_tail && !slash_tail) {
      UniqueFd fd(::openat(cur, name.c_str(), flags | O_NOFOLLOW, mode));
      if (!fd) return fail_errno(errno);
      if ((flags & O_PATH) != 0) {
        // O_PATH | O_NOFOLLOW opens a final link itself instead of failing.
        FileStat st;
        if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
        if (S_ISLNK(st.st_mode)) return fail_errno(ELOOP);
        if ((flags & O_DIRECTORY) != 0 && !S_ISDIR(st.st_mode)) return fail_errno(ENOTDIR);
      }
      return fd;
    }
    if (slash_tail && (flags & O_CREAT) != 0) return fail_errno(EISDIR);
    auto folder = open_folder_step(cur, name);
    if (!folder) return folder;
    if ((flags & O_CREAT) != 0) return fail_errno(EISDIR);
    return from_fd(::openat(folder->get(), ".", flags & ~O_NOFOLLOW, mode));
  }
  return fail_errno(ENOENT);
}

// Opens `rel` (names separated by "/", or ".") beneath `dirfd` without following any link.
Outcome<UniqueFd> open_beneath(int dirfd, const std::string& rel, int flags, mode_t mode = 0) {
  // openat2 refuses O_PATH with flags that mean nothing to it.
  flags |= (flags & O_PATH) != 0 ? O_CLOEXEC : O_CLOEXEC | O_NOCTTY;
  if (!use_openat2()) return walk_beneath(dirfd, rel, flags, mode);
  int fd;
  do {
    fd = raw_openat2(dirfd, rel.c_str(), flags, mode, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  } while (fd < 0 && errno == EINTR);
  return from_fd(fd);
}

// Opens a canonical path from the file system's root (or the current folder for a relative one).
Outcome<UniqueFd> open_canonical(const std::filesystem::path& path, int flags) {
  const auto& text = path.native();
  if (text.empty()) return open_beneath(AT_FDCWD, ".", flags);
  if (text.front() != '/') return open_beneath(AT_FDCWD, text, flags);
  UniqueFd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) return fail_errno(errno);
  std::string rel = path_below(path, "/").value_or(std::filesystem::path()).native();
  return open_beneath(top.get(), rel.empty() ? "." : rel, flags);
}

// The deepest existing folder on the root's canonical form, normally the root itself; a root that
// does not exist yet is reached from its nearest existing ancestor, one that is a file from its folder.
struct Anchor {
  UniqueFd fd;
  std::filesystem::path path;
};

Outcome<Anchor> open_anchor(const std::filesystem::path& form) {
  auto components = split_path(form.native());
  for (std::size_t k = components.size(); k >= 1; --k) {
    auto leading = join_components(components, k);
    auto fd = open_canonical(leading, O_PATH | O_DIRECTORY);
    if (fd) return Anchor{std::move(*fd), std::move(leading)};
    int errnum = fd.error().value();
    if (means_path_changed(errnum)) return fail_escape();
    if (errnum != ENOENT && errnum != ENOTDIR) return fail(fd.error());
  }
  auto here = open_canonical("", O_PATH | O_DIRECTORY);
  if (!here) return fail(here.error());
  return Anchor{std::move(*here), std::filesystem::path()};
}

// The end of a path's text as the system reads it: the folder part, the last segment (a name, "."
// or ".."; empty for "/" and ""), and whether separators follow it.
struct Tail {
  std::string folder;
  std::string segment;
  bool slash = false;

  bool is_name() const { return !segment.empty() && segment != "." && segment != ".."; }
  // What the system sees after the last name: "/" or "/." ask for a folder there.
  std::string folder_suffix() const {
    if (segment == ".") return "/.";
    if (slash && is_name()) return "/";
    return "";
  }
  std::string text() const { return slash ? segment + "/" : segment; }
};

Tail split_tail(const std::string& text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '/') --end;
  if (end == 0) return {text.empty() ? "" : "/", "", false};
  const bool slash = end < text.size();
  std::size_t sep = text.rfind('/', end - 1);
  if (sep == std::string::npos) return {"", text.substr(0, end), slash};
  return {text.substr(0, sep + 1), text.substr(sep + 1, end - sep - 1), slash};
}

Status<std::error_code> check_path_text(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) return fail(make_error_code(SafePathErrc::nul_in_path));
  // The plain call would be refused by the kernel; the pinned relative one might not be.
  if (path.native().size() >= PATH_MAX) return fail_errno(ENAMETOOLONG);
  return Unit{};
}

template <class F>
auto with_attempts(F&& step) -> decltype(step()) {
  for (int attempt = 1;; ++attempt) {
    auto r = step();
    if (r.ok() || r.error() != SafePathErrc::escapes_root || attempt == kAttempts) return r;
  }
}

Failure<std::error_code> fail_reaching(const std::error_code& ec) {
  return means_path_changed(ec.value()) && ec.category() == std::system_category() ? fail_escape() : fail(ec);
}

// Opens the descriptor through which `rel` (relative to the anchor's path) is reached.
Outcome<UniqueFd> open_below_anchor(const Anchor& anchor, const std::filesystem::path& target,
                                    const std::string& suffix, int flags, mode_t mode = 0) {
  auto rel = path_below(target, anchor.path);
  if (!rel) return fail_escape();
  std::string text = rel->empty() ? std::string(".") : rel->native() + suffix;
  auto fd = open_beneath(anchor.fd.get(), text, flags, mode);
  if (!fd) return fail_reaching(fd.error());
  return fd;
}

// Which paths an operation may reach: those inside the root, or also the folders on the root's own
// path (only to create the root and to see that its parents exist).
enum class Scope { InsideRoot, AlsoRootPath };

bool in_scope(const std::filesystem::path& target, const std::filesystem::path& form, Scope scope) {
  return path_starts_with(target, form) || (scope == Scope::AlsoRootPath && path_starts_with(form, target));
}

// For an operation that follows a final link: the canonical target, reached beneath the root.
Outcome<UniqueFd> open_target(const RootedPath& p, int flags, mode_t mode = 0, Scope scope = Scope::InsideRoot) {
  if (auto ok = check_path_text(p.path()); !ok) return fail(ok.error());
  const std::string suffix = split_tail(p.path().native()).folder_suffix();
  return with_attempts([&]() -> Outcome<UniqueFd> {
    auto form = root_form(p.root());
    auto target = containment_path(p.path());
    if (!target || !in_scope(*target, form, scope)) return fail_escape();
    auto anchor = open_anchor(form);
    if (!anchor) return fail(anchor.error());
    if (!path_starts_with(*target, anchor->path)) {
      auto fd = open_canonical(target->native() + suffix, flags);
      if (!fd) return fail_reaching(fd.error());
      return fd;
    }
    return open_below_anchor(*anchor, *target, suffix, flags, mode);
  });
}

// For an operation on the last component itself: the folder that holds it, pinned, and the last
// segment as the system call takes it (with its trailing separator, or "." / "..", which the
// kernel itself refuses to remove or rename).
struct Entry {
  UniqueFd folder;
  Tail tail;
};

Outcome<Entry> locate_entry(const RootedPath& p, Scope scope = Scope::InsideRoot) {
  if (auto ok = check_path_text(p.path()); !ok) return fail(ok.error());
  Tail tail = split_tail(p.path().native());
  return with_attempts([&]() -> Outcome<Entry> {
    auto form = root_form(p.root());
    auto folder_form = containment_path(tail.folder.empty() ? std::string(".") : tail.folder);
    if (!folder_form) return fail_escape();
    if (tail.is_name()) {
      if (!in_scope(*folder_form / tail.segment, form, scope)) return fail_escape();
    } else {
      auto target = containment_path(p.path());
      if (!target || !in_scope(*target, form, scope) || !in_scope(*folder_form, form, scope)) return fail_escape();
    }
    auto anchor = open_anchor(form);
    if (!anchor) return fail(anchor.error());
    if (!path_starts_with(*folder_form, anchor->path)) {
      // The root's own entry, in the folder above the root.
      auto folder = open_canonical(*folder_form, O_PATH | O_DIRECTORY);
      if (!folder) return fail_reaching(folder.error());
      return Entry{std::move(*folder), tail};
    }
    auto folder = open_below_anchor(*anchor, *folder_form, "", O_PATH | O_DIRECTORY);
    if (!folder) return fail(folder.error());
    return Entry{std::move(*folder), tail};
  });
}

Status<std::error_code> status_of(int rc) {
  if (rc != 0) return fail_errno(errno);
  return Unit{};
}

Status<std::error_code> remove_tree(int parent, const char* name);

// Removes everything inside the folder `dirfd`, reaching each entry through its own folder's
// descriptor; links are removed, never entered. Entries that vanish meanwhile are no failure.
Status<std::error_code> remove_contents(int dirfd) {
  int own = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return fail_errno(errno);
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    int errnum = errno;
    ::close(own);
    return fail_errno(errnum);
  }
  Status<std::error_code> outcome = Unit{};
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) outcome = fail_errno(errno);
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
      outcome = remove_tree(dirfd, entry->d_name);
    } else if (::unlinkat(dirfd, entry->d_name, 0) != 0 && errno != ENOENT) {
      outcome = fail_errno(errno);
    }
    if (!outcome) break;
  }
  ::closedir(dir);
  return outcome;
}

// One entry below the folder being removed: a folder with its contents, anything else unlinked.
Status<std::error_code> remove_tree(int parent, const char* name) {
  UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return Unit{};
    if (errno != ENOTDIR && errno != ELOOP) return fail_errno(errno);
    if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return Unit{};
    return fail_errno(errno);
  }
  if (auto ok = remove_contents(fd.get()); !ok) return ok;
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return fail_errno(errno);
  return Unit{};
}

}  // namespace

const std::error_category& safe_path_category() {
  static const SafePathCategory category;
  return category;
}

std::error_code make_error_code(SafePathErrc e) { return {static_cast<int>(e), safe_path_category()}; }

RootedPath::RootedPath(std::filesystem::path root, std::filesystem::path path)
    : root_(std::move(root)), path_(std::move(path)) {}

std::optional<RootedPath> RootedPath::parent() const {
  auto p = parent_of(path_);
  if (!p) return std::nullopt;
  return RootedPath(root_, std::move(*p));
}

RootedPath RootedPath::child(std::string_view name) const {
  std::string text = path_.native();
  if (!text.empty() && text.back() != '/') text += '/';
  text += name;
  return RootedPath(root_, std::move(text));
}

Result<FileStat, std::error_code> RootedPath::stat() const {
  auto fd = open_target(*this, O_PATH);
  if (!fd) return fail(fd.error());
  FileStat st;
  if (::fstat(fd->get(), &st) != 0) return fail_errno(errno);
  return st;
}

Result<FileStat, std::error_code> RootedPath::lstat() const {
  auto entry = locate_entry(*this);
  if (!entry) return fail(entry.error());
  // A trailing "/" or a last "." / ".." makes the system resolve the last component after all.
  if (!entry->tail.is_name() || entry->tail.slash) return stat();
  FileStat st;
  if (::fstatat(entry->folder.get(), entry->tail.segment.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail_errno(errno);
  }
  return st;
}

namespace {
// O_NONBLOCK so that a FIFO (swapped in after any earlier look) never holds the open; the type is
// judged on the descriptor actually opened.
Outcome<UniqueFd> open_regular(const RootedPath& p, int flags, mode_t mode = 0) {
  auto fd = open_target(p, flags | O_NONBLOCK, mode);
  if (!fd) return fd;
  if (auto ok = files::require_regular(fd->get()); !ok) return fail(ok.error());
  return fd;
}
}  // namespace

Result<UniqueFd, std::error_code> RootedPath::open_read() const { return open_regular(*this, O_RDONLY); }

Result<std::string, std::error_code> RootedPath::read_all() const {
  auto fd = open_read();
  if (!fd) return fail(fd.error());
  FileStat st;
  const bool sized = ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  auto read = read_to_end(fd->get(), kNoReadLimit, sized ? static_cast<std::size_t>(st.st_size) : 0);
  if (!read) return fail_errno(read.error());
  return std::move(read->bytes);
}

Result<UniqueFd, std::error_code> RootedPath::open_write(const WriteMode& mode) const {
  int flags = O_WRONLY;
  if (mode.create) flags |= O_CREAT;
  if (mode.truncate) flags |= O_TRUNC;
  if (mode.exclusive) flags |= O_EXCL;
  return open_regular(*this, flags, mode.mode);
}

Result<std::uint64_t, std::error_code> RootedPath::write_all(std::string_view bytes) const {
  if (auto ok = check_path_text(path_); !ok) return fail(ok.error());
  const Tail tail = split_tail(path_.native());
  if (!tail.is_name() || tail.slash) {
    // The text names a folder ("x/", "x/.", ".."): the plain open refuses it with the system's own
    // error, and so does this one.
    auto fd = open_write(WriteMode{});
    if (!fd) return fail(fd.error());
    return fail_errno(EISDIR);
  }
  const std::uint64_t size = bytes.size();
  return with_attempts([&]() -> Outcome<std::uint64_t> {
    // A link inside the root is written through: the file it names is the one replaced.
    auto target = containment_path(path_);
    if (!target) return fail_escape();
    RootedPath file(root_, *target);
    auto entry = locate_entry(file);
    if (!entry) return fail(entry.error());
    const WriteMode fresh;
    // The root itself, when a grant names a file: a new file beside it would lie outside the root.
    auto written = *target == root_form(root_)
                       ? files::overwrite_at(entry->folder.get(), entry->tail.segment, bytes, fresh.mode)
                       : files::replace_at(entry->folder.get(), entry->tail.segment, bytes, fresh.mode);
    if (!written) return fail_reaching(written.error());
    return size;
  });
}

Status<std::error_code> RootedPath::create_dirs() const {
  if (path_.empty()) return Unit{};
  // As create_dir_all: mkdir the path; when its folder is missing, create that first and try again.
  // Each mkdir happens in a folder pinned beneath the root.
  auto make = [this] {
    auto entry = locate_entry(*this, Scope::AlsoRootPath);
    if (!entry) return Status<std::error_code>(fail(entry.error()));
    return status_of(::mkdirat(entry->folder.get(), entry->tail.text().c_str(), 0777));
  };
  auto is_dir = [this] {
    auto fd = open_target(*this, O_PATH, 0, Scope::AlsoRootPath);
    FileStat st;
    return fd && ::fstat(fd->get(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  auto made = make();
  if (made) return made;
  if (made.error() != std::errc::no_such_file_or_directory) return is_dir() ? Status<std::error_code>(Unit{}) : made;
  auto above = parent();
  if (!above) return made;
  if (auto ok = above->create_dirs(); !ok) return ok;
  made = make();
  if (made || is_dir()) return Unit{};
  return made;
}

Result<UniqueFd, std::error_code> RootedPath::open_dir() const { return open_target(*this, O_RDONLY | O_DIRECTORY); }

Status<std::error_code> RootedPath::remove_file() const {
  auto entry = locate_entry(*this);
  if (!entry) return fail(entry.error());
  return status_of(::unlinkat(entry->folder.get(), entry->tail.text().c_str(), 0));
}

Status<std::error_code> RootedPath::remove_dir_all() const {
  auto entry = locate_entry(*this);
  if (!entry) return fail(entry.error());
  const Tail& tail = entry->tail;
  // rmdir refuses "." and ".." endings; refuse before anything inside is removed.
  if (!tail.is_name()) return status_of(::unlinkat(entry->folder.get(), tail.text().c_str(), AT_REMOVEDIR));
  auto st = lstat();
  if (!st) return fail(st.error());
  if (S_ISLNK(st->st_mode)) return remove_file();
  FileStat own;
  if (::fstatat(entry->folder.get(), tail.segment.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno(errno);
  // "link/" names the link's target, but rmdir would refuse the link: refuse before emptying the target.
  if (!S_ISDIR(own.st_mode)) return fail_errno(ENOTDIR);
  UniqueFd folder(::openat(entry->folder.get(), tail.segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return fail_errno(errno);
  if (auto ok = remove_contents(folder.get()); !ok) return ok;
  return status_of(::unlinkat(entry->folder.get(), tail.text().c_str(), AT_REMOVEDIR));
}

Status<std::error_code> RootedPath::rename_to(const RootedPath& to) const {
  auto from_entry = locate_entry(*this);
  if (!from_entry) return fail(from_entry.error());
  auto to_entry = locate_entry(to);
  if (!to_entry) return fail(to_entry.error());
  return status_of(::renameat(from_entry->folder.get(), from_entry->tail.text().c_str(), to_entry->folder.get(),
                              to_entry->tail.text().c_str()));
}

namespace {

// Whether a relative path takes a ".." step anywhere.
bool has_parent_step(std::string_view rel) {
  for (std::size_t start = 0; start <= rel.size();) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (rel.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Under NoWait, what the walk reached is kept only on a file system whose metadata calls on an open
// file never wait for a server.
UniqueFd pinned_under_no_wait(UniqueFd pinned) {
  require_local_file_under_no_wait(pinned.get());
  return pinned;
}

}  // namespace

std::optional<UniqueFd> open_beneath_root(const std::filesystem::path& root, std::string_view requested) {
  if (!use_openat2() || (!requested.empty() && requested.front() == '/')) return std::nullopt;
  if (requested.find('\0') != std::string_view::npos || root.native().find('\0') != std::string::npos) {
    return std::nullopt;
  }
  // The full rule refuses what the system could not take as one path.
  if ((root / std::filesystem::path(std::string(requested))).native().size() >= PATH_MAX) return std::nullopt;
  const std::string rel = requested.empty() ? std::string(".") : std::string(requested);
  // Reached without meeting a link, the target's canonical path is no longer than the one just
  // measured: it fits, and the kernel need not be asked for it.
  if (root.is_absolute()) {
    if (!has_parent_step(rel)) {
      // With no link and no ".." on the way, the root's text followed by the path's stays beneath the
      // root: one walk from the top, without opening the root on its own.
      std::string joined = root.native();
      joined += '/';
      joined += rel;
      UniqueFd plain(raw_openat2(AT_FDCWD, joined.c_str(), O_PATH | O_CLOEXEC, 0, RESOLVE_NO_SYMLINKS));
      if (plain) return pinned_under_no_wait(std::move(plain));
    } else {
      UniqueFd plain_top(raw_openat2(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, RESOLVE_NO_SYMLINKS));
      if (plain_top) {
        UniqueFd plain(raw_openat2(plain_top.get(), rel.c_str(), O_PATH | O_CLOEXEC, 0,
                                   RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
        if (plain) return pinned_under_no_wait(std::move(plain));
      }
    }
  }
  NoWait::refuse_here();
  UniqueFd top(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) return std::nullopt;
  int fd;
  // With ".." in the walk the kernel gives up (EAGAIN) when anything on the system was renamed
  // meanwhile; a few more tries usually get through, and the full rule takes whatever does not.
  int busy = 0;
  do {
    fd = raw_openat2(top.get(), rel.c_str(), O_PATH | O_CLOEXEC, 0, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++busy < 8)));
  if (fd < 0) return std::nullopt;
  UniqueFd target(fd);
  // Canonicalisation cannot judge a path whose canonical form does not fit in PATH_MAX: the full
  // rule refuses it. The kernel may name it anyway, cut short to the buffer.
  char name[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(target.get());
  const ssize_t length = ::readlink(link.c_str(), name, sizeof name);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof name) return std::nullopt;
  return target;
}

Result<UniqueFd, std::error_code> reopen_for_reading(const UniqueFd& pinned) {
  const std::string link = "/proc/self/fd/" + std::to_string(pinned.get());
  // Under NoWait, not before a lease on the file is given back.
  const int fd = ::open(link.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (NoWait::active() ? O_NONBLOCK : 0));
  if (fd < 0 && errno == EAGAIN && NoWait::active()) throw WouldBlock{};
  return from_fd(fd);
}

namespace safe_path_testing {
void use_component_walk(bool on) { g_component_walk.store(on, std::memory_order_relaxed); }
}  // namespace safe_path_testing

}  // namespace riruza
