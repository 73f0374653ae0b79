/*
 * Walks a folder tree depth first and hands out one entry per call, a folder before its contents.
 * step() yields the start, then takes entries from the deepest folder on the stack; a folder it
 * yields waits in `pending`, and the next call opens it with push(), which lists it whole and
 * loads its rule files. Entries rejected by ignored_by_walk_options or the filter are skipped with
 * everything below them. Descriptors are capped: enforce_fd_limit closes folders near the start,
 * and reopen brings one back when the walk returns to it. Errors are yielded as items, after which
 * the walk goes on with what is left.
 */
#include "ops/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "access/containment.hpp"
#include "access/safe_path.hpp"
#include "ops/gitignore.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace riruza::fs_filter {

namespace {

namespace fs = std::filesystem;

// Without `follow`, a folder that was replaced by a link after it was listed fails to open instead
// of leading the walk elsewhere.
UniqueFd open_dir_at(int parent, const char* name, bool follow) {
  return UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
}

// Components of a path without "." and empty ones; a leading "/" is kept as the first component.
std::vector<std::string> lexical_components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    std::string s = c.string();
    if (s.empty() || s == ".") continue;
    out.push_back(std::move(s));
  }
  return out;
}

// "a/b/" and "a/b/." both give "b"; "." has no component left and is returned as it stands.
std::string last_component(const fs::path& p) {
  auto comps = lexical_components(p);
  return comps.empty() ? p.string() : comps.back();
}

FileType type_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISLNK(mode)) return FileType::Symlink;
  return FileType::Other;
}

std::string read_link_at(int dir_fd, const char* name) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir_fd, name, target.data(), target.size());
    if (n < 0) return {};
    // readlinkat does not report a cut target, so a result that fills the buffer counts as cut: a
    // target of 256 bytes is read again with room for 512.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace

std::string WalkError::to_string() const {
  switch (kind) {
    case Kind::LinkLoop:
      return "link loop: " + text::escape_controls(path.string()) + " leads back to a folder being walked";
    case Kind::Changed:
      return "folder changed during the walk: " + text::escape_controls(path.string());
    case Kind::Io:
      break;
  }
  return text::escape_controls(path.string()) + ": " + files::error_text(error_number);
}

struct Walker::State {
  struct Dirent {
    std::uint32_t name_offset;
    std::uint32_t name_length;
    unsigned char d_type;
  };

  // One folder on the current path.
  struct Level {
    UniqueFd fd;  // invalid while closed to spare descriptors
    // Device and inode identify the folder, both to detect loops and to check that reopen() finds
    // the same one.
    dev_t dev = 0;
    ino_t ino = 0;
    bool via_link = false;
    std::string name;   // under the parent level
    std::size_t depth = 0;
    std::string rel;    // below the root, "" for the root
    std::string path;   // as reported
    // Entries refer to their names by offset, since the bytes can move while the string grows. The
    // NUL lets a name go straight to the *at calls.
    std::string names;  // the entries' names, NUL-terminated one after another
    std::vector<Dirent> entries;
    std::size_t next = 0;
    bool has_git = false;
    bool in_repo = false;
    std::optional<gitignore::Matcher> dot_ignore;  // this folder's ".ignore", paths relative to it
    std::optional<gitignore::Matcher> git_ignore;  // this folder's ".gitignore", inside a repository only
    std::shared_ptr<const RulePair> rules;
  };

  struct PendingDir {
    std::string name;
    bool via_link;
  };

  WalkStart start;
  fs::path root;
  bool follow = false;
  std::optional<std::size_t> max_depth;
  WalkLimits limits;
  EntryFilter filter;
  std::vector<std::string> prefix;  // components from the root down to the start
  bool fixed_above = false;         // a fixed name on the way from the root to the start
  // Empty until in_repo_above_start() is first asked, then its remembered answer.
  std::optional<bool> above_in_repo;
  bool started = false;
  UniqueFd start_fd;
  // The folder yielded last, if it is to be entered; the next step() opens it before taking any
  // other entry.
  std::optional<PendingDir> pending;
  bool start_pending = false;
  std::vector<Level> stack;
  std::vector<char> buffer = std::vector<char>(32 * 1024);

  State(const WalkStart& s, const fs::path& r, bool f, std::shared_ptr<WalkStats> stats, std::optional<std::size_t> d,
        WalkLimits l)
      : start(s), root(r), follow(f), max_depth(d), limits(l), filter(std::move(stats)) {
    // The start's descriptor is never closed and counts as one, so the folder being read needs a
    // second.
    if (limits.max_open_dirs < 2) limits.max_open_dirs = 2;
    auto root_parts = lexical_components(root);
    auto start_parts = lexical_components(start.path);
    // The comparison is by spelling, and ".." is not resolved. Root "/data" with start "/data/a/b"
    // gives the prefix "a", "b".
    bool under = start_parts.size() >= root_parts.size() &&
                 std::equal(root_parts.begin(), root_parts.end(), start_parts.begin());
    if (under) {
      prefix.assign(start_parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()), start_parts.end());
    } else {
      // Not below the root: the start serves as the root.
      root = start.path;
    }
    for (const auto& c : prefix) fixed_above = fixed_above || is_fixed_name(c);
  }

  static WalkError io_error(const std::string& path, int err) { return {WalkError::Kind::Io, path, err}; }

  // An empty base gives the bare name, and a base ending in "/" gets no second slash: "/" and "a"
  // give "/a".
  std::string join(const std::string& base, std::string_view name) const {
    std::string out = base;
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
  }

  std::optional<WalkItem> first() {
    started = true;
    WalkEntry entry;
    entry.path = start.path;
    entry.file_name = last_component(start.path);
    entry.depth = 0;
    // The walk owns a duplicate, so the caller's descriptor stays open when the walk ends. Both
    // share one read position: the listing begins where the caller's descriptor stands, and moves
    // it.
    int fd = start.fd >= 0 ? ::fcntl(start.fd, F_DUPFD_CLOEXEC, 0)
                           : ::open(start.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (start.fd < 0) {
      struct stat lst {};
      if (::lstat(start.path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        entry.is_symlink = true;
        entry.link_target = read_link_at(AT_FDCWD, start.path.c_str());
      }
    }
    if (fd < 0) {
      int err = errno;
      // A start that is not a folder is yielded alone.
      struct stat st {};
      if (err == ENOTDIR && ::stat(start.path.c_str(), &st) == 0) {
        entry.type = type_of_mode(st.st_mode);
        // Neither `start_pending` nor the stack is set here, so the next call ends the walk.
        return WalkItem(std::move(entry));
      }
      return WalkItem(fail(io_error(start.path.string(), err)));
    }
    start_fd = UniqueFd(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return WalkItem(fail(io_error(start.path.string(), errno)));
    entry.type = type_of_mode(st.st_mode);
    // A maximum depth of 0 yields the start alone.
    if (entry.type == FileType::Directory && (!max_depth || *max_depth > 0)) start_pending = true;
    return WalkItem(std::move(entry));
  }

  bool in_repo_above_start() {
    if (above_in_repo) return *above_in_repo;
    // Set before probing, so that a failed probe is remembered as "no" and not repeated.
    above_in_repo = false;
    UniqueFd current(::fcntl(start_fd.get(), F_DUPFD_CLOEXEC, 0));
    struct stat here {};
    if (!current || ::fstat(current.get(), &here) != 0) return false;
    for (int guard = 0; guard < 4096; ++guard) {
      // Climbs by descriptor, holding only the current folder and its parent. The search may pass
      // the walk's root, because a repository's top can lie above it.
      UniqueFd parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat up {};
      if (!parent || ::fstat(parent.get(), &up) != 0) break;
      if (up.st_dev == here.st_dev && up.st_ino == here.st_ino) break;  // the file system's root
      struct stat git {};
      // A ".git" of any type counts, as worktrees and submodules have a file there.
      if (::fstatat(parent.get(), ".git", &git, AT_SYMLINK_NOFOLLOW) == 0) {
        above_in_repo = true;
        break;
      }
      current = std::move(parent);
      here = up;
    }
    return *above_in_repo;
  }

  // Rules of the folders from the root down to the start's parent, read by path: the walk itself
  // never goes there.
  std::shared_ptr<const RulePair> rules_above_start() {
    if (prefix.empty()) return nullptr;
    UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string rel;
    std::shared_ptr<const RulePair> pair;
    // With the prefix "a", "b" this reads the rules of the root (rel "") and of "a"; "b" is the
    // start, whose own rules push() reads. Once a folder cannot be opened, those below it
    // contribute empty rules.
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      FolderRules files;
      if (dir) {
        files.gitignore = read_rule_file(dir.get(), ".gitignore");
        files = read_qx_rules(dir.get(), std::move(files));
      }
      pair = filter.rules_for(rel, pair.get(), files);
      if (dir) dir = open_dir_at(dir.get(), prefix[i].c_str(), true);
      rel = join(rel, prefix[i]);
    }
    return pair;
  }

  std::size_t open_count() const {
    std::size_t n = 1;  // the start's descriptor
    // Level 0 has no descriptor of its own, since it uses start_fd; hence the count starts at 1
    // and the loop skips it.
    for (std::size_t i = 1; i < stack.size(); ++i) n += stack[i].fd ? 1 : 0;
    return n;
  }

  // Closes the shallowest open folders below the start until the limit holds, sparing `keep`.
  void enforce_fd_limit(std::size_t keep) {
    std::size_t open = open_count();
    // A depth-first walk returns to the shallowest folders last, so they are closed first. With a
    // limit of 3 and the start, A, B and C open, only A is closed.
    for (std::size_t i = 1; i < stack.size() && open > limits.max_open_dirs; ++i) {
      if (i != keep && stack[i].fd) {
        stack[i].fd = UniqueFd();
        --open;
      }
    }
  }

  int level_fd(std::size_t i) const { return i == 0 ? start_fd.get() : stack[i].fd.get(); }

  // Reopens a folder closed for the descriptor limit, from its nearest open ancestor, and checks that
  // each step lands on the folder walked before.
  std::optional<WalkError> reopen(std::size_t index) {
    // If A and B are closed below the start and B is wanted, A is opened into `temp`, checked, and
    // used to open B. Only B keeps its descriptor; A stays closed until the walk returns to it.
    std::size_t open = index;
    while (open > 0 && !stack[open].fd) --open;
    UniqueFd temp;
    int parent = level_fd(open);
    for (std::size_t i = open + 1; i <= index; ++i) {
      Level& level = stack[i];
      UniqueFd fd = open_dir_at(parent, level.name.c_str(), level.via_link);
      struct stat st {};
      if (!fd) return io_error(level.path, errno);
      if (::fstat(fd.get(), &st) != 0) return io_error(level.path, errno);
      if (st.st_dev != level.dev || st.st_ino != level.ino) return WalkError{WalkError::Kind::Changed, level.path, 0};
      if (i == index) {
        level.fd = std::move(fd);
      } else {
        // The old `temp` is closed only now, after the next folder was opened through it.
        temp = std::move(fd);
        parent = temp.get();
      }
    }
    // The reopened folder may exceed the limit, so another one is closed in its place.
    enforce_fd_limit(index);
    return std::nullopt;
  }

  // Opens a folder (the start when `parent` is null) and reads its entries and rule files.
  std::optional<WalkError> push(const PendingDir* child) {
    // The level joins the stack only at the end. Any error before that leaves the stack as it was,
    // and the walk goes on with the parent's next entry.
    Level level;
    if (child == nullptr) {
      level.path = start.path.string();
      level.rel = "";
      for (const auto& c : prefix) level.rel = join(level.rel, c);
      level.depth = 0;
    } else {
      const Level& parent = stack.back();
      level.name = child->name;
      level.via_link = child->via_link;
      level.path = join(parent.path, child->name);
      level.rel = join(parent.rel, child->name);
      level.depth = parent.depth + 1;
      // The parent's descriptor is still open: step() used it to yield this child, and nothing
      // closes descriptors in between.
      level.fd = open_dir_at(level_fd(stack.size() - 1), child->name.c_str(), follow);
      if (!level.fd) return io_error(level.path, errno);
    }
    int fd = child == nullptr ? start_fd.get() : level.fd.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return io_error(level.path, errno);
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    // step() checks only links, and before they are opened; this checks the folder that was really
    // opened.
    for (const Level& above : stack) {
      if (above.dev == level.dev && above.ino == level.ino) return WalkError{WalkError::Kind::LinkLoop, level.path, 0};
    }

    bool has_gitignore = false;
    bool has_dot_ignore = false;
    bool has_qx = false;
    for (;;) {
      // The folder is read to its end before any entry is yielded. The walk's place is then the
      // index `next`, which survives closing and reopening the descriptor.
      ssize_t n = ::getdents64(fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return io_error(level.path, errno);
      }
      if (n == 0) break;
      for (ssize_t off = 0; off < n;) {
        auto* d = reinterpret_cast<struct dirent64*>(buffer.data() + off);
        off += d->d_reclen;
        std::string_view name(d->d_name);
        // This also drops "." and "..", which would otherwise be walked.
        if (name.front() == '.') {
          // Hidden entries are never walked; only note the ones that carry rules.
          if (name == ".git") level.has_git = true;
          else if (name == ".gitignore") has_gitignore = true;
          else if (name == ".ignore") has_dot_ignore = true;
          else if (name == ".qx") has_qx = true;
          continue;
        }
        level.entries.push_back({static_cast<std::uint32_t>(level.names.size()),
                                 static_cast<std::uint32_t>(name.size()), d->d_type});
        level.names.append(name);
        level.names.push_back('\0');
      }
    }

    level.in_repo = level.has_git || (stack.empty() ? false : stack.back().in_repo);
    FolderRules files;
    if (has_gitignore) {
      files.gitignore = read_rule_file(fd, ".gitignore");
      // The folders above are probed only when a ".gitignore" was read and no ".git" was met on
      // the way down. Outside a repository the text still goes to the filter's rules below, but
      // builds no matcher here.
      if (files.gitignore && (level.in_repo || in_repo_above_start())) {
        level.in_repo = true;
        gitignore::Builder b;
        b.add_text(*files.gitignore);
        level.git_ignore = std::move(b).build();
      }
    }
    if (has_dot_ignore) {
      if (auto text = read_rule_file(fd, ".ignore")) {
        gitignore::Builder b;
        b.add_text(*text);
        level.dot_ignore = std::move(b).build();
      }
    }
    // Below a fixed name every entry is pruned before any rule is asked.
    if (!fixed_above) {
      if (has_qx) files = read_qx_rules(fd, std::move(files));
      // The local pointer keeps the parent's rules alive while rules_for() uses the raw one.
      std::shared_ptr<const RulePair> parent_rules = stack.empty() ? rules_above_start() : stack.back().rules;
      level.rules = filter.rules_for(level.rel, parent_rules.get(), files);
    }

    // This can move the levels in memory, so references into the stack taken earlier must not be
    // used after it.
    stack.push_back(std::move(level));
    if (child != nullptr) enforce_fd_limit(stack.size() - 1);
    return std::nullopt;
  }

  // The walker's own ".ignore" and ".gitignore" files, each folder's rules relative to that folder:
  // the deepest folder with a matching rule decides, ".ignore" before ".gitignore", and ".gitignore"
  // files above the innermost repository's top are not consulted.
  bool ignored_by_walk_options(const std::string& rel, bool is_dir) const {
    auto relative_to = [&](const Level& level) {
      // For the level "a/b", the path "a/b/c.txt" loses 4 bytes and becomes "c.txt".
      return std::string_view(rel).substr(level.rel.empty() ? 0 : level.rel.size() + 1);
    };
    // This loop runs through all levels first, so even the start's ".ignore" outweighs a
    // ".gitignore" in the deepest folder. A re-including match also ends the search, with false.
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
      if (!it->dot_ignore) continue;
      auto kind = it->dot_ignore->matched(relative_to(*it), is_dir).kind;
      if (kind != gitignore::MatchKind::None) return kind == gitignore::MatchKind::Ignore;
    }
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
      if (it->git_ignore) {
        auto kind = it->git_ignore->matched(relative_to(*it), is_dir).kind;
        if (kind != gitignore::MatchKind::None) return kind == gitignore::MatchKind::Ignore;
      }
      // Tested after this level's own ".gitignore", which belongs to the repository and still
      // counts.
      if (it->has_git) break;
    }
    return false;
  }

  bool on_current_path(dev_t dev, ino_t ino) const {
    for (const Level& level : stack) {
      if (level.dev == dev && level.ino == ino) return true;
    }
    return false;
  }

  std::optional<WalkItem> step() {
    if (!started) return first();
    if (start_pending) {
      // Cleared before the attempt, so that a start that cannot be read gives one error and is not
      // tried again.
      start_pending = false;
      if (auto err = push(nullptr)) return WalkItem(fail(std::move(*err)));
    }
    if (pending) {
      PendingDir dir = std::move(*pending);
      pending.reset();
      if (auto err = push(&dir)) return WalkItem(fail(std::move(*err)));
    }
    while (!stack.empty()) {
      std::size_t top_index = stack.size() - 1;
      Level& top = stack[top_index];
      if (top.next == top.entries.size()) {
        stack.pop_back();
        continue;
      }
      if (top_index > 0 && !top.fd) {
        if (auto err = reopen(top_index)) {
          // The remaining entries of a folder that cannot be reopened are given up, and its parent
          // continues.
          stack.pop_back();
          return WalkItem(fail(std::move(*err)));
        }
      }
      int dir_fd = level_fd(top_index);
      // The index advances before anything can fail, so an entry that gives an error is not met
      // again.
      const Dirent& d = top.entries[top.next++];
      const char* name_c = top.names.data() + d.name_offset;
      std::string_view name(name_c, d.name_length);

      WalkEntry entry;
      entry.depth = top.depth + 1;
      // Borrowed from the walk: a later step() may close it, so use it before asking for the next
      // entry.
      entry.dir_fd = dir_fd;
      std::string full = join(top.path, name);
      dev_t target_dev = 0;
      ino_t target_ino = 0;
      switch (d.d_type) {
        case DT_DIR: entry.type = FileType::Directory; break;
        case DT_REG: entry.type = FileType::Regular; break;
        case DT_LNK: entry.type = FileType::Symlink; break;
        // Some file systems do not report the type in the listing, so it takes a stat.
        case DT_UNKNOWN: {
          struct stat st {};
          if (::fstatat(dir_fd, name_c, &st, AT_SYMLINK_NOFOLLOW) != 0) return WalkItem(fail(io_error(full, errno)));
          entry.type = type_of_mode(st.st_mode);
          break;
        }
        default: entry.type = FileType::Other;
      }
      if (entry.type == FileType::Symlink) {
        entry.is_symlink = true;
        entry.link_target = read_link_at(dir_fd, name_c);
        if (follow) {
          struct stat st {};
          // The rules need to know whether the target is a folder, so it is looked up before they
          // are asked. A dangling link therefore gives an error even where a rule would ignore it.
          if (::fstatat(dir_fd, name_c, &st, 0) != 0) return WalkItem(fail(io_error(full, errno)));
          entry.type = type_of_mode(st.st_mode);
          target_dev = st.st_dev;
          target_ino = st.st_ino;
        }
      }
      bool is_dir = entry.type == FileType::Directory;
      // With a maximum depth of 1 the start's entries are yielded, but 1 < 1 fails and none is
      // entered.
      bool descend = is_dir && (!max_depth || entry.depth < *max_depth);
      if (descend && entry.is_symlink && on_current_path(target_dev, target_ino)) {
        return WalkItem(fail(WalkError{WalkError::Kind::LinkLoop, full, 0}));
      }
      std::string rel = join(top.rel, name);
      if (ignored_by_walk_options(rel, is_dir)) continue;
      // `pending` is still unset here, so a rejected folder is never opened and no rule inside it
      // can bring an entry back.
      if (filter.decide(rel, name, is_dir, fixed_above, top.rules.get(), full)) continue;
      // The name is copied because `name` points into the level, which push() may move.
      if (descend) pending = PendingDir{std::string(name), entry.is_symlink};
      entry.file_name = std::string(name);
      entry.path = std::move(full);
      return WalkItem(std::move(entry));
    }
    return std::nullopt;
  }
};

Walker::Walker(std::unique_ptr<State> state) : state_(std::move(state)) {}
Walker::Walker(Walker&&) noexcept = default;
Walker& Walker::operator=(Walker&&) noexcept = default;
// Defined here, where State is complete, as destroying it through the unique_ptr requires.
Walker::~Walker() = default;

// After the end, further calls keep returning none. A walker that was moved from has no state and
// must not be asked.
std::optional<WalkItem> Walker::next() { return state_->step(); }

Walker build_walker(const WalkStart& start, const fs::path& root, bool follow_symlinks, std::shared_ptr<WalkStats> stats,
                    std::optional<std::size_t> max_depth, WalkLimits limits) {
  return Walker(std::make_unique<Walker::State>(start, root, follow_symlinks, std::move(stats), max_depth, limits));
}

Walker build_walker_instrumented(const WalkStart& start, const fs::path& root, bool follow_symlinks,
                                 std::shared_ptr<WalkStats> stats, std::optional<std::size_t> max_depth) {
  return build_walker(start, root, follow_symlinks, std::move(stats), max_depth, WalkLimits{});
}

Walker build_walker_instrumented(const fs::path& start, const fs::path& root, bool follow_symlinks,
                                 std::shared_ptr<WalkStats> stats, std::optional<std::size_t> max_depth) {
  // The descriptor -1 makes first() open the start by its path.
  return build_walker(WalkStart{start, -1}, root, follow_symlinks, std::move(stats), max_depth, WalkLimits{});
}

}  // namespace riruza::fs_filter
