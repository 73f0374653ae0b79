#pragma once
// The search's path patterns: "|"-separated globs over a path relative to the searched folder,
// translated into one case-insensitive regular expression. This is not gitignore syntax: there are
// no character classes, no braces and no negation; "[", "]", "{" and "}" stand for themselves.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace riruza {

// One piece of a resource pattern made relative: a trailing "/" means everything below it, and a
// piece without "**" (but with "*"), or without "/" and "*", may start at any depth.
std::string normalize_single_glob_pattern(std::string_view pattern);

// One normalised piece as a regular-expression fragment: "**/" any leading folders, "**" anything,
// "*" and "?" within one path component, the engine's special characters escaped.
std::string glob_pattern_to_regex_fragment(std::string_view pattern);

// The whole expression for a resource pattern: "^(?:" fragments joined by "|" ")$".
std::string resource_pattern_to_regex(std::string_view resource_pattern);

// A compiled resource pattern, matched against whole "/"-separated relative paths.
class PathPattern {
 public:
  // None when the expression does not compile (the search then runs without a pattern).
  static std::optional<PathPattern> compile(std::string_view resource_pattern);

  bool matches(std::string_view rel_path) const;

 private:
  explicit PathPattern(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
  std::shared_ptr<const re2::RE2> re_;
};

}  // namespace riruza
