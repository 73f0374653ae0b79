#pragma once
// Search-and-replace on the text of one file: an ordered list of operations, each reported on.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace re2 {
class RE2;
}

namespace riruza {

struct SearchReplaceOperation {
  std::string search;   // literal text, or a pattern when regex_pattern is set
  std::string replace;
  std::optional<bool> regex_pattern;
  std::optional<bool> replace_all;
  std::optional<bool> case_sensitive;
};

// Stand-ins for an operation's unset flags; unset here too means case-sensitive, literal, first only.
struct SearchReplaceDefaults {
  std::optional<bool> case_sensitive;
  std::optional<bool> regex_pattern;
  std::optional<bool> replace_all;
};

struct SearchReplaceOperationResult {
  std::string status;  // "success" or "warning"
  std::string message;  // begins with a line break
  std::vector<std::string> warnings;
  std::size_t operation_index = 0;
  bool success = false;
  bool operator==(const SearchReplaceOperationResult&) const = default;
};

struct SearchReplaceContentResult {
  std::string content;
  std::vector<SearchReplaceOperationResult> operation_results;  // skipped operations leave none
  bool all_operations_succeeded = true;
  bool all_operations_failed = true;
};

// Compiles the pattern ("(?i)" in front when case-insensitive); the error is the engine's text.
// Perl classes \d, \w and \s (and their negations outside brackets) match Unicode text, and "(?<name>"
// names a group as "(?P<name>" does.
Result<std::unique_ptr<re2::RE2>, std::string> build_regex(std::string_view pattern, bool case_insensitive);

// A backslash before each of $ ( ) * + - . / ? [ \ ] ^ { | }, so that the text matches itself.
std::string escape_literal_pattern(std::string_view text);

// Applies the operations in order, each to the text the previous ones left; never fails as a whole.
// `allow_empty_search` is true for a file that does not exist yet.
SearchReplaceContentResult apply_search_and_replace_to_content(std::string_view content,
                                                               const std::vector<SearchReplaceOperation>& operations,
                                                               const SearchReplaceDefaults& defaults,
                                                               bool allow_empty_search);

}  // namespace riruza
