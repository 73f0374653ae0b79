#include "ops/fs_list.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>

#include "access/containment.hpp"
#include "ops/path_utils.hpp"
#include "ops/walk_access.hpp"
#include "util/time.hpp"

namespace riruza {
namespace {

// One walked entry before it becomes a record.
struct RawEntry {
  std::optional<std::uint64_t> size;
  std::string name;
  std::string rel_path;
  std::string modified;
  bool is_dir = false;
};

std::string now_text() {
  return timefmt::rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(timefmt::Clock::now()));
}

// The start entry's path as the hub wrote it, without trailing "/"; the root itself is "".
std::string start_rel_path(std::string_view requested) {
  if (requested == ".") return "";
  while (!requested.empty() && requested.back() == '/') requested.remove_suffix(1);
  return std::string(requested);
}

NorlResourceMetadata to_record(RawEntry raw) {
  NorlResourceMetadata r;
  r.type = raw.is_dir ? "directory" : "file";
  r.uri = "file:./" + raw.rel_path;
  r.mime_type = raw.is_dir ? "application/directory" : guess_mime_type(raw.name);
  r.content_type = "text";
  r.extra_type = r.type;
  r.size = raw.size;
  r.last_modified = std::move(raw.modified);
  r.access_method = "qx";
  r.name = std::move(raw.name);
  return r;
}

}  // namespace

std::uint64_t page_offset_from_token(const std::optional<std::string>& token) {
  if (!token) return 0;
  std::string_view digits = *token;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

PageWindow page_window(const std::optional<std::string>& token, std::uint64_t page_size) {
  PageWindow w;
  w.offset = page_offset_from_token(token);
  w.end = w.offset > std::numeric_limits<std::uint64_t>::max() - page_size ? std::numeric_limits<std::uint64_t>::max()
                                                                         : w.offset + page_size;
  return w;
}

Result<ListDirectoryResult, FsOpError> list_directory_blocking(const AllowList& allow_list,
                                                               const std::string& ds_connection_id,
                                                               std::string_view path, std::uint64_t depth,
                                                               bool follow_symlinks, std::optional<std::uint64_t> limit,
                                                               const std::optional<std::string>& page_token) {
  auto resolved = allow_list.resolve_within_root(ds_connection_id, path);
  if (!resolved) return fail(FsOpError(std::move(resolved).error()));
  std::filesystem::path root = *resolved;
  if (auto entry = allow_list.get(ds_connection_id)) root = (*entry)->root_path;

  const auto max_depth =
      static_cast<std::size_t>(std::min<std::uint64_t>(depth, std::numeric_limits<std::size_t>::max()));
  std::vector<RawEntry> raw;
  SourceWalk walk(root, *resolved, root, follow_symlinks, nullptr, max_depth);
  walk.for_each([&](const fs_filter::WalkEntry& e) {
    RawEntry r;
    r.is_dir = e.is_dir();
    if (e.depth == 0) {
      r.name = path_text(last_name(*resolved).value_or(""));
      r.rel_path = start_rel_path(path);
    } else {
      r.name = path_text(e.file_name);
      r.rel_path = rel_path_of(root, e.path);
    }
    std::optional<std::string> modified;
    if (auto meta = walk.metadata(e)) {
      if (!r.is_dir) r.size = meta->size;
      modified = meta->modified_text();
    }
    r.modified = modified ? std::move(*modified) : now_text();
    raw.push_back(std::move(r));
    return true;
  });

  std::stable_sort(raw.begin(), raw.end(), [](const RawEntry& a, const RawEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.rel_path < b.rel_path;
  });

  ListDirectoryResult result;
  std::size_t from = 0, to = raw.size();
  if (limit) {
    const PageWindow page = page_window(page_token, *limit);
    from = static_cast<std::size_t>(std::min<std::uint64_t>(page.offset, raw.size()));
    to = static_cast<std::size_t>(std::min<std::uint64_t>(page.end, raw.size()));
    result.has_more = page.end < raw.size();
    if (result.has_more) result.next_page_token = std::to_string(page.end);
  }
  result.entries.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) result.entries.push_back(to_record(std::move(raw[i])));
  return result;
}

}  // namespace riruza
