// The component model: splitting, rejoining, parents and prefixes agree with each other for any text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "access/containment.hpp"

using riruza::PathComponent;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto components = riruza::split_path(text);
  for (std::size_t i = 0; i < components.size(); ++i) {
    const auto& c = components[i];
    if (c.kind == PathComponent::Kind::Name) {
      check(!c.name.empty() && c.name.find('/') == std::string::npos && c.name != "." && c.name != "..");
    } else {
      check(c.name.empty());
      check(c.kind == PathComponent::Kind::ParentDir || i == 0);
    }
  }
  // Written back and split again, a path has the same components.
  const auto rejoined = riruza::join_components(components, components.size());
  check(riruza::split_path(rejoined.native()) == components);
  check(riruza::path_starts_with(text, text));
  check(riruza::path_starts_with(text, rejoined) && riruza::path_starts_with(rejoined, text));
  check(riruza::component_count(text) == components.size());

  if (auto parent = riruza::parent_of(text)) {
    check(riruza::component_count(*parent) + 1 == components.size());
    auto below = riruza::path_below(text, *parent);
    check(below.has_value());
    const auto& last = components.back();
    if (last.kind == PathComponent::Kind::Name) {
      check(below->native() == last.name && riruza::last_name(text) == last.name);
    }
    check(!riruza::path_starts_with(*parent, text));
  } else {
    check(components.empty() || (components.size() == 1 && components[0].kind == PathComponent::Kind::Root));
  }

  // A name that extends another is never below it: "R" and "R-evil".
  if (!components.empty() && components.back().kind == PathComponent::Kind::Name) {
    check(!riruza::path_starts_with(rejoined.native() + "-evil", text));
    check(riruza::path_starts_with(rejoined.native() + "/x", text));
  }

  // Only the part before a colon, without trailing dots and blanks, decides a git name.
  if (riruza::is_git_dir_name(text)) {
    check(riruza::is_git_dir_name(text + ".") && riruza::is_git_dir_name(text + ":x"));
  }
  return 0;
}
