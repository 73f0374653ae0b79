#include "ops/fs_suggest.hpp"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "access/containment.hpp"
#include "ops/path_utils.hpp"
#include "ops/walk_access.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace riruza {
namespace {

constexpr gunichar kCapitalSigma = 0x03A3;
constexpr gunichar kFinalSigma = 0x03C2;
constexpr gunichar kCapitalIWithDot = 0x0130;

bool is_cased(gunichar c) { return g_unichar_isupper(c) || g_unichar_islower(c) || g_unichar_istitle(c); }
bool is_case_ignorable(gunichar c) {
  const GUnicodeType t = g_unichar_type(c);
  return t == G_UNICODE_NON_SPACING_MARK || t == G_UNICODE_ENCLOSING_MARK || t == G_UNICODE_FORMAT ||
         t == G_UNICODE_MODIFIER_LETTER || t == G_UNICODE_MODIFIER_SYMBOL || c == '\'' || c == 0x2019 || c == '.' ||
         c == ':' || c == 0x00B7;
}

// A capital sigma ends a word when a cased letter comes before it and none after it (case-ignorable
// characters between are passed over).
bool ends_word(const std::vector<gunichar>& chars, std::size_t i) {
  bool before = false;
  for (std::size_t k = i; k > 0; --k) {
    if (is_case_ignorable(chars[k - 1])) continue;
    before = is_cased(chars[k - 1]);
    break;
  }
  if (!before) return false;
  for (std::size_t k = i + 1; k < chars.size(); ++k) {
    if (is_case_ignorable(chars[k])) continue;
    return !is_cased(chars[k]);
  }
  return true;
}

void append_utf8(std::string& out, gunichar c) {
  char buf[6];
  const gint n = g_unichar_to_utf8(c, buf);
  out.append(buf, static_cast<std::size_t>(n));
}

std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

std::string unicode_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return out;
  }
  const std::string valid = path_text(text);
  std::vector<gunichar> chars;
  for (const char* p = valid.data(); p < valid.data() + valid.size(); p = g_utf8_next_char(p)) {
    chars.push_back(g_utf8_get_char(p));
  }
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const gunichar c = chars[i];
    if (c == kCapitalIWithDot) {
      out += "i\xCC\x87";  // i and a combining dot above
    } else if (c == kCapitalSigma && ends_word(chars, i)) {
      append_utf8(out, kFinalSigma);
    } else {
      append_utf8(out, g_unichar_tolower(c));
    }
  }
  return out;
}

Result<NorlResourceSuggestionsResponse, FsOpError> suggest_resources_blocking(
    const AllowList& allow_list, const std::string& ds_connection_id, std::string_view path, std::string_view query,
    std::uint64_t limit, bool follow_symlinks) {
  auto resolved = allow_list.resolve_within_root(ds_connection_id, path);
  if (!resolved) return fail(FsOpError(std::move(resolved).error()));
  std::string data_source_root;
  std::filesystem::path root = *resolved;
  if (auto entry = allow_list.get(ds_connection_id)) {
    root = (*entry)->root_path;
    data_source_root = path_text(root.native());
  }
  const std::string needle = unicode_lowercase(query);
  const std::string prefix = path_text(resolved->native());

  const auto started = std::chrono::steady_clock::now();
  log::info(log::target::kFsOps, "suggest_resources: starting walk", {log::display("root", prefix)});
  auto stats = std::make_shared<fs_filter::WalkStats>();

  NorlResourceSuggestionsResponse response;
  SourceWalk walk(root, *resolved, root, follow_symlinks, stats, std::nullopt);
  walk.for_each([&](const fs_filter::WalkEntry& e) {
    const std::string name = path_text(e.depth == 0 ? last_name(*resolved).value_or("") : e.file_name);
    if (!needle.empty() && unicode_lowercase(name).find(needle) == std::string::npos) return true;
    if (response.suggestions.size() >= limit) {
      response.has_more = true;
      return false;
    }
    NorlResourceSuggestion s;
    s.data_source_root = data_source_root;
    std::string full = path_text(e.path.native());
    if (full.compare(0, prefix.size(), prefix) == 0) {
      std::size_t cut = prefix.size();
      while (cut < full.size() && full[cut] == '/') ++cut;
      full.erase(0, cut);
    }
    s.path = std::move(full);
    s.is_directory = e.is_dir();
    if (auto meta = walk.metadata(e)) {
      if (!s.is_directory) s.size = meta->size;
      s.modified = meta->modified_text();
    }
    response.suggestions.push_back(std::move(s));
    return true;
  });

  log::info(log::target::kFsOps, "suggest_resources: walk complete",
            {log::display("root", prefix), log::display("elapsed_ms", millis_since(started)),
             log::display("dirs_visited", stats->dirs_visited.load()),
             log::display("files_visited", stats->files_visited.load()),
             log::display("pruned_hardcoded", stats->pruned_hardcoded.load()),
             log::display("pruned_gitignore", stats->pruned_gitignore.load()),
             log::display("filter_time_ms", stats->filter_ns.load() / 1'000'000),
             log::display("results_returned", response.suggestions.size())});
  return response;
}

}  // namespace riruza
