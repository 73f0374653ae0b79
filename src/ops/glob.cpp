/*
 * Turns a search's path pattern into one anchored regular expression and tests relative paths
 * against it. The pattern is cut at each "|", and each piece is first normalised and then
 * translated, so the translator already sees the "**" that the normaliser adds. The compiled
 * expression is constant and held by a shared pointer, so copying a PathPattern does not compile
 * it again.
 */
#include "ops/glob.hpp"

#include <re2/re2.h>

namespace riruza {

std::string normalize_single_glob_pattern(std::string_view pattern) {
  std::string out(pattern);
  if (!out.empty() && out.back() == '/') out += "**";
  const bool has_star = out.find('*') != std::string::npos;
  if (has_star && out.find("**") == std::string::npos) out.insert(0, "**/");
  if (out.find('/') == std::string::npos && out.find('*') == std::string::npos) out.insert(0, "**/");
  return out;
}

std::string glob_pattern_to_regex_fragment(std::string_view pattern) {
  static constexpr std::string_view kSpecial = "\\.+()|[]{}^$";
  std::string out;
  out.reserve(pattern.size() * 2);
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      if (i + 2 < pattern.size() && pattern[i + 2] == '/') {
        out += "(?:.*/)?";
        i += 3;
      } else {
        out += ".*";
        i += 2;
      }
      continue;
    }
    if (c == '*') {
      out += "[^/]*";
    } else if (c == '?') {
      out += "[^/]";
    } else {
      if (kSpecial.find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
    ++i;
  }
  return out;
}

std::string resource_pattern_to_regex(std::string_view resource_pattern) {
  std::string out = "^(?:";
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = resource_pattern.find('|', start);
    const std::string_view piece =
        resource_pattern.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    out += glob_pattern_to_regex_fragment(normalize_single_glob_pattern(piece));
    if (bar == std::string_view::npos) break;
    out += '|';
    start = bar + 1;
  }
  out += ")$";
  return out;
}

std::optional<PathPattern> PathPattern::compile(std::string_view resource_pattern) {
  re2::RE2::Options options;
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(resource_pattern_to_regex(resource_pattern), options);
  if (!re->ok()) return std::nullopt;
  return PathPattern(std::move(re));
}

bool PathPattern::matches(std::string_view rel_path) const {
  return re2::RE2::FullMatch(re2::StringPiece(rel_path.data(), rel_path.size()), *re_);
}

}  // namespace riruza
