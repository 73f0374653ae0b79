#pragma once
// The one rule by which a path is compared with a root, and the component model it rests on.
//
// A path is a sequence of components: a leading "/" is the root component; separators, repeated or
// trailing, only divide; "." is dropped unless it is the first component; ".." stays; everything else
// is a name. "Starts with" is always component-wise: /a/bc does not start with /a/b, and /a/b/ and
// /a/./b both equal /a/b.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/device_policy.hpp"

namespace riruza {

struct PathComponent {
  enum class Kind : std::uint8_t { Root, CurDir, ParentDir, Name };
  Kind kind;
  std::string name;  // the bytes of a name; empty for the other kinds

  bool operator==(const PathComponent&) const = default;
};

std::vector<PathComponent> split_path(std::string_view path);

// The first `count` components written as a path: the root as "/", a first "." as ".", names joined by "/".
std::filesystem::path join_components(const std::vector<PathComponent>& components, std::size_t count);

// All components but the last: "R/a/" gives "R", "x" gives "", "/a" gives "/"; "" and "/" have none.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path);

// Whether `base` is a leading part of `path`, component by component (a path starts with itself).
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& base);

// The components of `path` below `base` joined with "/" ("" when they are equal); none when `path`
// does not start with `base`.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& path, const std::filesystem::path& base);

// The number of components; the root "/" counts as one.
std::size_t component_count(const std::filesystem::path& path);

// The last component when it is a name: "a/b/" gives "b", "a/." gives "a"; "..", "." and "/" give none.
// std::filesystem::path::filename() gives "" for a trailing separator, so use this instead.
std::optional<std::string> last_name(const std::filesystem::path& path);

// The canonical form of a path that may not exist yet: the longest existing leading part is
// canonicalised (every link and ".." resolved by the system), the rest appended by name. None when
// the path cannot be judged: a leading part exists but does not resolve (dangling link, loop), or a
// ".." follows the existing part. A path of which nothing exists is built lexically.
std::optional<std::filesystem::path> containment_path(const std::filesystem::path& path);

// `containment_path` of a root, or the root as written when that has no result.
std::filesystem::path root_form(const std::filesystem::path& root);

// Whether one path component names git's own folder, in any of the spellings that reach it on some
// file system: ".git" in any case, with trailing dots or blanks, or followed by ":stream", and "git~1".
bool is_git_dir_name(std::string_view component);

// The device policy's root that holds `path`: the deepest one; at equal depth read-only before
// writable, then links not followed before followed; a full tie goes to the later listing.
std::optional<RootPathOption> ceiling_root_for(const DevicePolicy& policy, const std::filesystem::path& path);

}  // namespace riruza
