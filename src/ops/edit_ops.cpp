/*
 * Applies a list of search-and-replace operations to one text, in order, each working on the
 * result of the one before it. An operation takes one of three routes: a regular expression, an
 * exact byte search, or, for literal text in any case, an escaped pattern run by the same engine.
 * Patterns are first rewritten to the syntax and Unicode classes the engine needs, and replacement
 * templates are expanded match by match. Each operation that is not skipped leaves a success or
 * warning entry, and a failing one leaves the text as it was for the next.
 */
#include "ops/edit_ops.hpp"

#include <re2/re2.h>

#include <charconv>

#include "util/utf8.hpp"

namespace riruza {
namespace {

constexpr std::string_view kInvalidRegex = "Invalid regular expression: ";
constexpr std::string_view kTooShort =
    "Search string is too short (minimum 1 character(s)) for existing resource.";
constexpr std::string_view kNoChanges =
    "No changes were made. The search string was not found in the resource content.";

// The engine's \d, \w and \s are ASCII only; these are their Unicode meanings, written as the items of a
// bracketed class.
constexpr std::string_view kUnicodeWord = R"(\p{L}\p{Nl}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D})";
constexpr std::string_view kUnicodeSpace =
    R"(\t\n\x0B\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

// Copies from `i` through the first `close` after it (or to the end) and returns the position after.
std::size_t copy_through(std::string_view p, std::size_t i, std::string_view close, std::string& out) {
  auto end = p.find(close, i);
  end = end == std::string_view::npos ? p.size() : end + close.size();
  out.append(p.substr(i, end - i));
  return end;
}

bool is_name_start(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Rewrites the Perl classes to their Unicode form and "(?<name>" to "(?P<name>", leaving everything else
// (quoted text, property and hex escapes, POSIX classes) as written. Inside brackets \W and \S cannot be
// expressed as items and keep the engine's ASCII meaning.
std::string to_engine_syntax(std::string_view p) {
  // One pass with a single piece of state, whether `i` is inside brackets. Each branch consumes at
  // least one byte. A lone backslash at the very end is copied as it is, leaving the engine to
  // judge it.
  std::string out;
  out.reserve(p.size());
  bool in_class = false;
  std::size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      char d = p[i + 1];
      bool braced = i + 2 < p.size() && p[i + 2] == '{';
      if (d == 'Q') {
        i = copy_through(p, i, "\\E", out);
      } else if ((d == 'p' || d == 'P' || d == 'x') && braced) {
        i = copy_through(p, i, "}", out);
      } else if (d == 'd' || d == 'D') {
        out += d == 'd' ? R"(\p{Nd})" : R"(\P{Nd})";
        i += 2;
      } else if ((d == 'w' || d == 's') && in_class) {
        // Already inside brackets, so only the items are added: "[\w-]" keeps its own brackets
        // around them, where a nested "[...]" would change the meaning.
        out += d == 'w' ? kUnicodeWord : kUnicodeSpace;
        i += 2;
      } else if ((d == 'w' || d == 'W' || d == 's' || d == 'S') && !in_class) {
        out += (d == 'W' || d == 'S') ? "[^" : "[";
        out += (d == 'w' || d == 'W') ? kUnicodeWord : kUnicodeSpace;
        out += ']';
        i += 2;
      } else {
        // The backslash and the whole character after it go together, so "\[" opens no brackets
        // and the "d" of "\\d" is not read as a class. At least one byte is taken after the
        // backslash, whatever sequence_length gives.
        std::size_t len = 1 + std::max<std::size_t>(1, utf8::sequence_length(p, i + 1));
        out.append(p.substr(i, len));
        i += len;
      }
    } else if (in_class) {
      // The "]" of a POSIX class such as "[:alpha:]" must not end the surrounding brackets, so the
      // class is copied in one piece.
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        i = copy_through(p, i, ":]", out);
      } else {
        if (c == ']') in_class = false;
        out += c;
        ++i;
      }
    } else if (c == '[') {
      in_class = true;
      out += c;
      ++i;
      if (i < p.size() && p[i] == '^') out += p[i++];
      if (i < p.size() && p[i] == ']') out += p[i++];  // a "]" first in brackets is itself
    } else if (p.substr(i, 3) == "(?<" && i + 3 < p.size() && is_name_start(p[i + 3])) {
      out += "(?P<";
      i += 3;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::size_t char_length_at(std::string_view text, std::size_t i) {
  return std::max<std::size_t>(1, utf8::sequence_length(text, i));
}

bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// A group reference made of digits only is a number (when it fits), any other a name.
std::optional<std::size_t> group_number(std::string_view name) {
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  // Both tests matter: "1a" stops before its end, and a number too large for size_t sets `ec`.
  // Either is then looked up as a name.
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return n;
}

void append_group(std::string_view ref, const re2::RE2& re, const std::vector<re2::StringPiece>& groups,
                  std::string& out) {
  std::optional<std::size_t> index = group_number(ref);
  if (!index) {
    const auto& names = re.NamedCapturingGroups();
    auto it = names.find(std::string(ref));
    if (it != names.end()) index = static_cast<std::size_t>(it->second);
  }
  // The engine gives a group that took no part a null pointer, while a group that matched empty
  // text points into the text. Index 0 is the whole match.
  if (index && *index < groups.size() && groups[*index].data() != nullptr) {
    out.append(groups[*index].data(), groups[*index].size());
  }
}

// "$n", "$name", "${n}", "${name}" insert a group (empty when it does not exist or took no part), "$$" a
// dollar sign. A name is a run of letters, digits and "_", the longest one when unbraced, so "$1a" names
// group "1a". A "$" that starts none of these is itself.
void expand_replacement(std::string_view templ, const re2::RE2& re, const std::vector<re2::StringPiece>& groups,
                        std::string& out) {
  std::size_t i = 0;
  while (i < templ.size()) {
    auto dollar = templ.find('$', i);
    if (dollar == std::string_view::npos) break;
    out.append(templ.substr(i, dollar - i));
    i = dollar + 1;
    if (i < templ.size() && templ[i] == '$') {
      out += '$';
      ++i;
      continue;
    }
    const bool braced = i < templ.size() && templ[i] == '{';
    std::size_t name_start = braced ? i + 1 : i;
    std::size_t name_end = name_start;
    while (name_end < templ.size() && is_name_char(templ[name_end])) ++name_end;
    const bool closed = !braced || (name_end < templ.size() && templ[name_end] == '}');
    // Only the "$" is written, and the scan resumes right after it, so for "${x" the "{x" follows
    // as ordinary text.
    if (name_end == name_start || !closed) {
      out += '$';
      continue;
    }
    append_group(templ.substr(name_start, name_end - name_start), re, groups, out);
    i = braced ? name_end + 1 : name_end;
  }
  out.append(templ.substr(std::min(i, templ.size())));
}

// Replaces the first or every non-overlapping match, left to right; an empty match right where the
// previous match ended is not a match of its own.
std::string replace_matches(const re2::RE2& re, std::string_view text, std::string_view templ, bool all) {
  // One slot more than the capturing groups, for the whole match at index 0. The slots are views
  // into `text`, which must stay unchanged while they are used.
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1);
  const int ngroups = static_cast<int>(groups.size());
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  // Unset until a first match, so that an empty match at position 0 counts. With "b*" and "-" on
  // "abc": empty at 0, "b" at 1, empty at 2 passed over because "b" ended there, empty at 3,
  // giving "-a-c-".
  std::optional<std::size_t> previous_end;
  while (pos <= text.size() &&
         re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, groups.data(), ngroups)) {
    std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    std::size_t end = start + groups[0].size();
    if (start == end && previous_end == start) {
      if (start >= text.size()) break;
      // Only `pos` moves, by a whole character so as not to split one; `copied` stays, and the
      // character passed over is written with the next append.
      pos = start + char_length_at(text, start);
      continue;
    }
    out.append(text.substr(copied, start - copied));
    expand_replacement(templ, re, groups, out);
    copied = end;
    previous_end = end;
    if (!all) break;
    if (start == end) {
      if (end >= text.size()) break;
      pos = end + char_length_at(text, end);
    } else {
      pos = end;
    }
  }
  out.append(text.substr(copied));
  return out;
}

// Exact byte comparison; an empty search matches at every character boundary (the start only when
// replacing the first).
std::string replace_literal(std::string_view text, std::string_view search, std::string_view replace, bool all) {
  std::string out;
  if (search.empty()) {
    out.reserve(text.size() + replace.size());
    out.append(replace);
    if (!all) {
      out.append(text);
      return out;
    }
    // With "-" put into "ab" this gives "-a-b-"; stepping by whole characters keeps an insertion
    // from landing inside a multi-byte one.
    for (std::size_t i = 0; i < text.size();) {
      std::size_t len = char_length_at(text, i);
      out.append(text.substr(i, len));
      out.append(replace);
      i += len;
    }
    return out;
  }
  std::size_t copied = 0;
  // The search resumes after the match in the original text, so inserted text is never searched
  // again: "aa" to "a" turns "aaaa" into "aa".
  for (auto found = text.find(search); found != std::string_view::npos; found = text.find(search, copied)) {
    out.append(text.substr(copied, found - copied));
    out.append(replace);
    copied = found + search.size();
    if (!all) break;
  }
  out.append(text.substr(copied));
  return out;
}

// Turns "$&" into "${0}", the form expand_replacement knows. The braces keep a following digit
// apart: "$&1" becomes "${0}1", where "$01" would mean group 1.
std::string rewrite_whole_match(std::string_view replace) {
  std::string out;
  std::size_t i = 0;
  for (auto at = replace.find("$&"); at != std::string_view::npos; at = replace.find("$&", i)) {
    out.append(replace.substr(i, at - i));
    out.append("${0}");
    i = at + 2;
  }
  out.append(replace.substr(i));
  return out;
}

// The operation's own setting wins, then the caller's default, then the fixed value.
bool settle(std::optional<bool> own, std::optional<bool> fallback, bool fixed) {
  return own.value_or(fallback.value_or(fixed));
}

}  // namespace

// On failure the engine's error text is returned and nothing is logged. "(?i)" stands ahead of the
// pattern and so covers all its alternatives.
Result<std::unique_ptr<re2::RE2>, std::string> build_regex(std::string_view pattern, bool case_insensitive) {
  std::string full = case_insensitive ? "(?i)" : "";
  full += to_engine_syntax(pattern);
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(full, options);
  if (!re->ok()) return fail(re->error());
  return re;
}

// The result still passes through to_engine_syntax in build_regex. Text "\d" becomes "\\d", whose
// two backslashes are consumed as one escape there, so the "d" stays a plain letter.
std::string escape_literal_pattern(std::string_view text) {
  static constexpr std::string_view kSpecial = "$()*+-./?[\\]^{|}";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

SearchReplaceContentResult apply_search_and_replace_to_content(std::string_view content,
                                                               const std::vector<SearchReplaceOperation>& operations,
                                                               const SearchReplaceDefaults& defaults,
                                                               bool allow_empty_search) {
  SearchReplaceContentResult run;
  run.content = std::string(content);
  for (std::size_t index = 0; index < operations.size(); ++index) {
    const auto& op = operations[index];
    const bool case_sensitive = settle(op.case_sensitive, defaults.case_sensitive, true);
    const bool regex_pattern = settle(op.regex_pattern, defaults.regex_pattern, false);
    const bool replace_all = settle(op.replace_all, defaults.replace_all, false);
    const std::string n = std::to_string(index + 1);

    std::optional<std::string> warning;
    // Tested before the equality below, so an empty search with an empty replacement warns when
    // empty searches are not allowed, and is skipped when they are.
    if (!allow_empty_search && op.search.empty()) {
      warning = std::string(kTooShort);
    } else if (op.search == op.replace) {
      // Search and replacement are the same, so the operation is passed over without an entry and
      // without touching either flag. Later entries still carry their position in the whole list.
      continue;
    } else {
      const std::string templ = rewrite_whole_match(op.replace);
      std::optional<std::string> replaced;
      if (regex_pattern) {
        auto re = build_regex(op.search, !case_sensitive);
        if (!re) {
          warning = std::string(kInvalidRegex) + re.error();
        } else {
          replaced = replace_matches(**re, run.content, templ, replace_all);
        }
      } else if (case_sensitive) {
        // The one route that inserts op.replace byte for byte; the other two expand the "$"
        // references in `templ`.
        replaced = replace_literal(run.content, op.search, op.replace, replace_all);
      } else if (auto re = build_regex(escape_literal_pattern(op.search), true)) {
        replaced = replace_matches(**re, run.content, templ, replace_all);
      }
      if (!warning) {
        // Compares the texts, not whether a match was found: a replacement that gives back the
        // same content takes the warning path too.
        if (replaced && *replaced != run.content) {
          run.content = std::move(*replaced);
          run.all_operations_failed = false;
          run.operation_results.push_back(
              {"success", "\nOperation " + n + " completed successfully", {}, index, true});
          continue;
        }
        warning = std::string(kNoChanges);
      }
    }
    // Reached only with `warning` set: by the empty search, the pattern error or the unchanged
    // text. Message numbers count from 1, the stored index from 0.
    run.all_operations_succeeded = false;
    run.operation_results.push_back({"warning", "\nOperation " + n + " warnings: " + *warning, {*warning}, index, false});
  }
  return run;
}

}  // namespace riruza
