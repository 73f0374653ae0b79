/*
 * Walks a folder and turns the files that pass a path pattern, size and date bounds and a content
 * pattern into one page of hits. find_resources_blocking fills in the criteria, resolves the
 * folder and prepares the patterns and bounds once, then gives SourceWalk a callback that tests
 * the path first and the content last. Files that pass are counted in walk order, and those inside
 * the page window become results through make_hit. A refused path or a content pattern that does
 * not compile ends the search before the walk. The callback changes the hit counter, the scan
 * buffer and the result without a lock, so it must run for one entry at a time.
 */
#include "ops/fs_search.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <new>

#include "ops/content_matcher.hpp"
#include "ops/fs_list.hpp"
#include "ops/glob.hpp"
#include "ops/walk_access.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace riruza {
namespace {

using timefmt::Nanos;

// Digits [at, at + up to `most`), at least one; the value and the position after them.
std::optional<unsigned> read_digits(std::string_view s, std::size_t& at, std::size_t most) {
  unsigned value = 0;
  std::size_t n = 0;
  // Stopping after `most` digits leaves any further digit for the caller, whose check for a dash
  // or the end of the text then fails. It also keeps `value` small: four digits give at most 9999.
  while (at < s.size() && n < most && s[at] >= '0' && s[at] <= '9') {
    value = value * 10 + static_cast<unsigned>(s[at] - '0');
    ++at;
    ++n;
  }
  if (n == 0) return std::nullopt;
  return value;
}

// The digit counts are upper limits, so "2024-5-1" reads the same as "2024-05-01".
std::optional<Nanos> parse_plain_date(std::string_view s) {
  std::size_t at = 0;
  auto year = read_digits(s, at, 4);
  // The length test must come before `s[at++]`, which reads the dash and steps over it in one go.
  if (!year || at >= s.size() || s[at++] != '-') return std::nullopt;
  auto month = read_digits(s, at, 2);
  if (!month || at >= s.size() || s[at++] != '-') return std::nullopt;
  auto day = read_digits(s, at, 2);
  // Text left after the day means this is no plain date: "2024-05-01T10:00:00Z" stops at the "T"
  // and is left to the RFC 3339 parser.
  if (!day || at != s.size()) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)), std::chrono::month(*month),
                                         std::chrono::day(*day)};
  // The digits alone allow month 13 or 30 February; the calendar check turns those away.
  if (!date.ok()) return std::nullopt;
  return Nanos(std::chrono::sys_days(date).time_since_epoch());
}

// The bounds of one search, read once.
struct Bounds {
  std::optional<std::uint64_t> size_min, size_max;
  // Set when the request gave a date bound, even one that did not parse. `after` and `before` are
  // then empty and refuse nothing.
  bool has_date = false;
  std::optional<Nanos> after, before;

  explicit Bounds(const NorlFindResourceFilters& f)
      : size_min(f.size_min), size_max(f.size_max), has_date(f.date_after || f.date_before) {
    if (f.date_after) after = parse_date_bound(*f.date_after);
    if (f.date_before) before = parse_date_bound(*f.date_before);
  }

  bool passes(const EntryMetadata& m) const {
    if (size_min && m.size < *size_min) return false;
    if (size_max && m.size > *size_max) return false;
    if (!has_date) return true;
    if (!m.modified) {
      // Beyond what a time point holds, so after (or before) every bound.
      const bool late = m.modified_seconds > 0;
      // A time too late to hold fails only a `before` bound, and one too early fails only an
      // `after` bound. With just `after` set, a late file passes.
      return !(after && !late) && !(before && late);
    }
    if (after && *m.modified < *after) return false;
    // The upper bound is exclusive: with `before` at 2024-05-01, a file changed at that midnight
    // fails and one changed a nanosecond earlier passes.
    if (before && *m.modified >= *before) return false;
    return true;
  }
};

// Newlines go between lines only, so "a" and "b" give "a\nb" and an empty list gives an empty
// text.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

NorlResourceMatch make_hit(std::string rel_path, const std::string& file_name, const EntryMetadata& meta,
                           std::vector<NorlContentMatch> content, const std::string& level) {
  NorlResourceMatch hit;
  // The URI is built before `rel_path` is moved away on the next line; swapping the two would
  // leave it without its path.
  hit.resource_uri = "file:./" + rel_path;
  hit.resource_path = std::move(rel_path);
  hit.resource_type = "file";
  // A name that is not valid UTF-8 leaves the title unset.
  if (utf8::is_valid(file_name)) hit.resource_metadata.title = file_name;
  hit.resource_metadata.last_modified = meta.modified_text();
  hit.resource_metadata.size = meta.size;
  // At level "resource" `matches` stays empty, while `content_matches` is filled at every level.
  // The loop copies from `content`, which is moved only after it.
  if (level != "resource") {
    const bool with_context = level == "fragment" || level == "detailed";
    for (const auto& cm : content) {
      NorlTextMatch t;
      t.resource_uri = hit.resource_uri;
      t.line_number = cm.line_number;
      t.character_range = {cm.match_start, cm.match_end};
      t.text = cm.content;
      if (with_context) t.context = NorlTextMatchContext{join_lines(cm.context_before), join_lines(cm.context_after)};
      hit.matches.push_back(std::move(t));
    }
  }
  hit.content_matches = std::move(content);
  return hit;
}

NorlSearchCriteria criteria_of(const NorlFindResourceParams& p) {
  NorlSearchCriteria c;
  c.path = p.path.value_or(".");
  c.resource_pattern = p.resource_pattern;
  // An empty content pattern counts as none, so the search goes by path and bounds alone and opens
  // no file for its content.
  if (p.content_pattern && !p.content_pattern->empty()) c.content_pattern = p.content_pattern;
  c.regex_pattern = p.regex_pattern.value_or(false);
  c.case_sensitive = p.case_sensitive.value_or(false);
  c.filters = p.filters;
  c.result_level = p.options.result_level.value_or("fragment");
  // The default depends on the level just settled: 5 lines for "detailed", 2 for "fragment", 0 for
  // any other. An explicit context_lines wins, even when it is 0.
  const std::uint64_t default_context = c.result_level == "detailed" ? 5 : c.result_level == "fragment" ? 2 : 0;
  c.context_lines = p.options.context_lines.value_or(default_context);
  c.max_matches_per_file = p.options.max_matches_per_file.value_or(5);
  return c;
}

// A regular file's reads, `size` its length when opened. A read that comes back short once that
// many bytes are in has met the end, which spares the read that would only say so (most files
// are read in one). A size of 0 is not believed (files of /proc and the like), nor a short read
// before the size is reached.
ReadSome read_some(int fd, std::size_t size) {
  // The lambda keeps its progress in its own captures, so one returned function serves one pass
  // over one descriptor. With size 100 and room 4096, the first read brings 100 bytes and sets
  // `ended`, and the next call answers 0 without a system call. If a read fills the room exactly,
  // `ended` stays false and another read finds the end.
  return [fd, size, got = std::size_t{0}, ended = false](char* into, std::size_t room) mutable -> ssize_t {
    if (ended) return 0;
    while (true) {
      const ssize_t n = ::read(fd, into, room);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        got += static_cast<std::size_t>(n);
        ended = size > 0 && got >= size && static_cast<std::size_t>(n) < room;
      }
      // A failed read is handed on as its negative value; only an interrupted one is tried again.
      return n;
    }
  };
}

std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

std::optional<Nanos> parse_date_bound(std::string_view text) {
  if (auto date = parse_plain_date(text)) return date;
  return timefmt::parse_rfc3339(text);
}

bool passes_filters(const EntryMetadata& metadata, const NorlFindResourceFilters& filters) {
  return Bounds(filters).passes(metadata);
}

NorlFindResourceResult find_resources_blocking(const AllowList& allow_list, const std::string& ds_connection_id,
                                               const NorlFindResourceParams& params, bool follow_symlinks) {
  NorlFindResourceResult result;
  result.criteria = criteria_of(params);
  result.data_source.ds_connection_id = ds_connection_id;
  result.page_size = params.options.page_size.value_or(20);
  // A reference into the result, so the walk works with the same criteria, defaults included, that
  // the answer reports.
  const NorlSearchCriteria& criteria = result.criteria;

  auto resolved = allow_list.resolve_within_root(ds_connection_id, criteria.path);
  if (!resolved) {
    result.error_message = resolved.error().to_string();
    return result;
  }
  const std::filesystem::path& folder = *resolved;
  result.data_source.root_path = path_text(folder.native());
  // The walk gets both the data source's root and the folder searched; the folder stands in for
  // the root when the grant table has no entry.
  std::filesystem::path root = folder;
  if (auto entry = allow_list.get(ds_connection_id)) root = (*entry)->root_path;

  std::optional<PathPattern> pattern;
  if (criteria.resource_pattern) pattern = PathPattern::compile(*criteria.resource_pattern);

  const auto started = std::chrono::steady_clock::now();
  log::info(log::target::kFsOps, "find_resources: starting walk",
            {log::display("root", result.data_source.root_path),
             log::display("content_search", criteria.content_pattern ? "true" : "false")});

  std::optional<ContentMatcher> matcher;
  if (criteria.content_pattern) {
    auto compiled = ContentMatcher::compile(*criteria.content_pattern, criteria.regex_pattern, criteria.case_sensitive);
    if (!compiled) {
      result.error_message = std::move(compiled).error();
      return result;
    }
    matcher.emplace(std::move(compiled).value());
  }
  // The date texts are parsed once here, where calling passes_filters would parse them again for
  // each file.
  std::optional<Bounds> bounds;
  if (criteria.filters) bounds.emplace(*criteria.filters);
  const PageWindow page = page_window(params.options.page_token, result.page_size);

  auto stats = std::make_shared<fs_filter::WalkStats>();
  std::uint64_t hits = 0;
  ScanBuffer window;  // the memory of the one file being searched
  SourceWalk walk(root, folder, folder, follow_symlinks, stats, std::nullopt);
  walk.for_each([&](const fs_filter::WalkEntry& e) {
    // Returning true moves on to the next entry, here and at each later skip. This callback never
    // stops the walk early, because `total_matches` needs the full count.
    if (e.is_dir()) return true;
    std::optional<std::string> rel;
    if (pattern) {
      rel = rel_path_of(folder, e.path);
      if (!pattern->matches(*rel)) return true;
    }

    // Without bounds a content search needs the metadata of its hits only, most files being none:
    // it is read after the content then, which spares a call per file.
    std::optional<EntryMetadata> meta;
    if (bounds || !matcher) {
      meta = walk.metadata(e);
      if (!meta || (bounds && !bounds->passes(*meta))) return true;
    }
    std::vector<NorlContentMatch> found;
    if (matcher) {
      auto file = walk.open_file(e);
      if (!file) return true;
      // A file that cannot be searched (memory, above all) costs its own matches only.
      try {
        const auto size = static_cast<std::size_t>(file->st.st_size);
        found = matcher->find_in(read_some(file->fd.get(), size), size, window,
                                 criteria.max_matches_per_file, criteria.context_lines);
      } catch (const std::bad_alloc&) {
        // The buffer is shared with the files that follow, so it is cut back before the walk goes
        // on.
        window.trim(0);
        return true;
      }
      if (found.empty()) return true;
      if (!meta) {
        // The file read is the entry itself unless the entry is a link that is not followed.
        meta = (follow_symlinks || !e.is_symlink) ? entry_metadata_from(file->st) : walk.metadata(e);
        if (!meta) return true;
      }
    }
    // Hits are numbered from 0: with offset 20 and end 40, numbers 20 to 39 are kept. Those
    // outside are only counted, which spares building them.
    if (hits >= page.offset && hits < page.end) {
      if (!rel) rel = rel_path_of(folder, e.path);
      result.matches.push_back(make_hit(std::move(*rel), e.file_name, *meta, std::move(found), criteria.result_level));
    }
    ++hits;
    return true;
  });

  log::info(log::target::kFsOps, "find_resources: walk complete",
            {log::display("root", result.data_source.root_path), log::display("elapsed_ms", millis_since(started)),
             log::display("dirs_visited", stats->dirs_visited.load()),
             log::display("files_visited", stats->files_visited.load()),
             log::display("pruned_hardcoded", stats->pruned_hardcoded.load()),
             log::display("pruned_gitignore", stats->pruned_gitignore.load()),
             log::display("filter_time_ms", stats->filter_ns.load() / 1'000'000), log::display("matches_found", hits)});

  result.total_matches = hits;
  // With end 40, 41 hits give a next page whose token is "40", while exactly 40 hits give none.
  result.has_more = page.end < hits;
  if (result.has_more) result.next_page_token = std::to_string(page.end);
  return result;
}

}  // namespace riruza
