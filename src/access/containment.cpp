/*
 * Splits paths into components, turns them into a form with their links resolved, and compares
 * those forms component by component. At the centre, containment_path shortens a path from its end
 * until canonicalize succeeds, then appends the names it had set aside. Roots go through the same
 * steps in root_form, so ceiling_root_for compares two resolved forms and not the texts as
 * written. Nothing is remembered between calls: a result describes the file system as it was
 * during the call, and a link changed afterwards is not noticed.
 */
#include "access/containment.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <tuple>

#include "util/fd.hpp"
#include "util/no_wait.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace riruza {

namespace {

using Kind = PathComponent::Kind;

// How a leading part is written for the system: the root as "/", a first "." as ".", ".." as "..".
std::string leading_part(const std::vector<PathComponent>& components, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& c = components[i];
    if (c.kind == Kind::Root) {
      out = "/";
      continue;
    }
    // The root already ends in a slash, so "/" and "a" give "/a" and not "//a", while "a" and "b"
    // give "a/b".
    if (!out.empty() && out.back() != '/') out += '/';
    switch (c.kind) {
      case Kind::CurDir: out += "."; break;
      case Kind::ParentDir: out += ".."; break;
      case Kind::Name: out += c.name; break;
      case Kind::Root: break;
    }
  }
  return out;
}

// Appends components by name: "." is skipped and ".." means the path cannot be judged.
bool append_names(std::string& out, const std::vector<PathComponent>& components, std::size_t from) {
  for (std::size_t i = from; i < components.size(); ++i) {
    const auto& c = components[i];
    switch (c.kind) {
      case Kind::Root: out = "/"; break;
      case Kind::CurDir: break;
      // The leading part ending in this ".." was already tried and did not resolve, so dropping
      // the name before it would be a guess. The output may hold some names by now; callers must
      // discard it on false.
      case Kind::ParentDir: return false;
      case Kind::Name:
        if (!out.empty() && out.back() != '/') out += '/';
        out += c.name;
        break;
    }
  }
  return true;
}

// A path with a NUL byte names nothing the system can reach (and c_str() would cut it short).
bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// "." and ".." taken out by name, for an absolute path.
std::string lexically_normal(std::string_view path) {
  const auto parts = split_path(path);
  std::vector<std::string_view> names;
  for (const auto& part : parts) {
    if (part.kind == Kind::Name) names.push_back(part.name);
    // At the root there is no name to take off and ".." stays there: "/../a/../b" gives "/b".
    if (part.kind == Kind::ParentDir && !names.empty()) names.pop_back();
  }
  std::string out;
  for (auto name : names) {
    out += '/';
    out += name;
  }
  return out.empty() ? std::string("/") : out;
}

std::optional<std::string> canonicalize(const std::string& path) {
  if (has_nul(path)) return std::nullopt;
  // An absolute path the kernel walks without meeting a link is its own canonical form once "." and
  // ".." are taken out by name: one open, instead of a readlink for every component.
  if (!path.empty() && path.front() == '/') {
    // RESOLVE_NO_SYMLINKS fails the open at a link in any component, the last included. Success
    // therefore proves that taking ".." out by name gives what the system would reach; with a link
    // before the "..", it could name another folder. O_PATH needs no read permission on the
    // target.
    UniqueFd plain(raw_openat2(AT_FDCWD, path.c_str(), O_PATH | O_CLOEXEC, 0, RESOLVE_NO_SYMLINKS));
    if (plain) return lexically_normal(path);
  }
  NoWait::refuse_here();
  // Relative paths, paths with links and failed opens come here. With a null buffer realpath
  // allocates the result itself, hence the free deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

bool exists_without_following(const std::string& path) {
  if (has_nul(path)) return false;
  NoWait::refuse_here();
  struct stat st;
  // lstat looks at a final link itself and not its target, so a dangling link counts as existing.
  // containment_path needs exactly that difference.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::vector<PathComponent> split_path(std::string_view path) {
  std::vector<PathComponent> out;
  // Every request splits its paths several times: one allocation each instead of one per doubling.
  out.reserve(static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1);
  std::size_t i = 0;
  if (!path.empty() && path.front() == '/') {
    out.push_back({Kind::Root, {}});
    while (i < path.size() && path[i] == '/') ++i;
  }
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (part == ".") {
      // A "." is kept only while the list is empty: "./a" has two components, but "a/./b" and
      // "/./a" lose theirs.
      if (out.empty()) out.push_back({Kind::CurDir, {}});
    } else if (part == "..") {
      out.push_back({Kind::ParentDir, {}});
    } else if (!part.empty()) {
      out.push_back({Kind::Name, std::string(part)});
    }
    // For the last part this goes one past the size, which ends the loop without another substr.
    i = end + 1;
  }
  return out;
}

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& base) {
  return path_below(path, base).has_value();
}

std::optional<std::filesystem::path> path_below(const std::filesystem::path& path,
                                                const std::filesystem::path& base) {
  auto p = split_path(path.native());
  auto b = split_path(base.native());
  // This check keeps p[i] in range and the iterator below valid. "/a/b/c" has four components and
  // "/a" two, so the last two are left and give "b/c".
  if (b.size() > p.size()) return std::nullopt;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (!(p[i] == b[i])) return std::nullopt;
  }
  return std::filesystem::path(leading_part({p.begin() + static_cast<std::ptrdiff_t>(b.size()), p.end()},
                                            p.size() - b.size()));
}

std::filesystem::path join_components(const std::vector<PathComponent>& components, std::size_t count) {
  return leading_part(components, count);
}

std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  auto components = split_path(path.native());
  if (components.empty() || (components.size() == 1 && components[0].kind == Kind::Root)) return std::nullopt;
  return std::filesystem::path(leading_part(components, components.size() - 1));
}

std::size_t component_count(const std::filesystem::path& path) { return split_path(path.native()).size(); }

std::optional<std::string> last_name(const std::filesystem::path& path) {
  auto components = split_path(path.native());
  if (components.empty() || components.back().kind != Kind::Name) return std::nullopt;
  return std::move(components.back().name);
}

// If "/r/link" leads to "/data" and "new" does not exist there, "/r/link/new" fails at four
// components, resolves at three to "/data", and becomes "/data/new". A root "/r" therefore does
// not hold it, although the text starts that way.
std::optional<std::filesystem::path> containment_path(const std::filesystem::path& path) {
  auto components = split_path(path.native());
  if (components.empty()) return std::filesystem::path();
  for (std::size_t k = components.size(); k >= 1; --k) {
    std::string leading = leading_part(components, k);
    if (auto canonical = canonicalize(leading)) {
      if (!append_names(*canonical, components, k)) return std::nullopt;
      return std::filesystem::path(std::move(*canonical));
    }
    // It exists but does not resolve: a dangling link, a loop, an unreadable target.
    if (exists_without_following(leading)) return std::nullopt;
  }
  // Absolute paths normally stop at "/" in the loop, so this serves relative ones such as "new/x"
  // without a "new"; the result stays relative.
  std::string lexical;
  if (!append_names(lexical, components, 0)) return std::nullopt;
  return std::filesystem::path(std::move(lexical));
}

std::filesystem::path root_form(const std::filesystem::path& root) {
  auto form = containment_path(root);
  return form ? std::move(*form) : root;
}

bool is_git_dir_name(std::string_view component) {
  std::string text = utf8::lossy(component);
  std::string_view rest = text;
  // The stream is cut before the trimming, because blanks ahead of the colon become trailing only
  // then: ".GIT. :s" becomes ".GIT. ", then ".GIT". A component of dots alone trims to nothing and
  // is no match.
  if (auto colon = rest.find(':'); colon != std::string_view::npos) rest = rest.substr(0, colon);
  while (!rest.empty() && (rest.back() == '.' || rest.back() == ' ')) rest.remove_suffix(1);
  if (rest.empty()) return false;
  return text::iequals_ascii(rest, ".git") || text::iequals_ascii(rest, "git~1");
}

std::optional<RootPathOption> ceiling_root_for(const DevicePolicy& policy, const std::filesystem::path& path) {
  auto form = containment_path(path);
  if (!form) return std::nullopt;
  const RootPathOption* best = nullptr;
  std::tuple<std::size_t, bool, bool> best_rank{};
  for (const auto& option : policy.root_paths) {
    // The same text names the same folder, whose form was just taken: it is not resolved twice.
    auto option_form = option.path == path.native() ? *form : root_form(option.path);
    if (!path_starts_with(*form, option_form)) continue;
    // Tuples compare left to right, so depth decides first and the flags only break ties. Depth is
    // that of the resolved root: a short link to a deep folder ranks by the folder.
    std::tuple<std::size_t, bool, bool> rank{component_count(option_form), option.read_only, !option.follow_symlinks};
    if (best == nullptr || rank >= best_rank) {
      best = &option;
      best_rank = rank;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace riruza
