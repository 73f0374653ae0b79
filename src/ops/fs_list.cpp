#include "ops/fs_list.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "access/containment.hpp"
#include "ops/mime_types.hpp"
#include "ops/path_utils.hpp"
#include "ops/walk_access.hpp"
#include "util/time.hpp"

namespace riruza {
namespace {

std::string now_text() {
  return timefmt::rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(timefmt::Clock::now()));
}

// The start entry's path as the hub wrote it, without trailing "/"; the root itself is "".
std::string start_rel_path(std::string_view requested) {
  if (requested == ".") return "";
  while (!requested.empty() && requested.back() == '/') requested.remove_suffix(1);
  return std::string(requested);
}

std::uint32_t text_size(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("a listed name is too long");
  return static_cast<std::uint32_t>(n);
}

}  // namespace

class ListingBuilder {
 public:
  void add(std::string_view name, std::string_view rel_path, std::string_view modified, bool is_dir,
           std::optional<std::uint64_t> size) {
    DirectoryListing::Entry e;
    e.text_at = listing.texts_.size();
    e.name_size = text_size(name.size());
    e.rel_size = text_size(rel_path.size());
    e.modified_size = text_size(modified.size());
    e.is_dir = is_dir;
    e.has_size = size.has_value();
    e.size = size.value_or(0);
    e.mime_type = is_dir ? std::string_view("application/directory") : mime_type_for(name);
    listing.texts_.append(name).append(rel_path).append(modified);
    listing.entries_.push_back(e);
  }

  // Folders first, then by path bytewise; stable, so equal paths keep their walk order.
  void sort() {
    const char* texts = listing.texts_.data();
    auto rel = [texts](const DirectoryListing::Entry& e) {
      return std::string_view(texts + e.text_at + e.name_size, e.rel_size);
    };
    std::stable_sort(listing.entries_.begin(), listing.entries_.end(),
                     [&rel](const DirectoryListing::Entry& a, const DirectoryListing::Entry& b) {
                       if (a.is_dir != b.is_dir) return a.is_dir;
                       return rel(a) < rel(b);
                     });
  }

  // Cuts the page: from the token's offset, `limit` entries; without a limit, all of them.
  DirectoryListing finish(std::optional<std::uint64_t> limit, const std::optional<std::string>& page_token) {
    const std::size_t count = listing.entries_.size();
    listing.page_end_ = count;
    if (limit) {
      const PageWindow page = page_window(page_token, *limit);
      listing.page_begin_ = static_cast<std::size_t>(std::min<std::uint64_t>(page.offset, count));
      listing.page_end_ = static_cast<std::size_t>(std::min<std::uint64_t>(page.end, count));
      listing.has_more = page.end < count;
      if (listing.has_more) listing.next_page_token = std::to_string(page.end);
    }
    return std::move(listing);
  }

 private:
  DirectoryListing listing;
};

std::string_view DirectoryListing::name(std::size_t i) const {
  const Entry& e = entry(i);
  return std::string_view(texts_).substr(e.text_at, e.name_size);
}

std::string_view DirectoryListing::rel_path(std::size_t i) const {
  const Entry& e = entry(i);
  return std::string_view(texts_).substr(e.text_at + e.name_size, e.rel_size);
}

std::string_view DirectoryListing::last_modified(std::size_t i) const {
  const Entry& e = entry(i);
  return std::string_view(texts_).substr(e.text_at + e.name_size + e.rel_size, e.modified_size);
}

std::optional<std::uint64_t> DirectoryListing::size(std::size_t i) const {
  const Entry& e = entry(i);
  if (!e.has_size) return std::nullopt;
  return e.size;
}

NorlResourceMetadata DirectoryListing::record(std::size_t i) const {
  NorlResourceMetadata r;
  r.type = is_dir(i) ? "directory" : "file";
  r.uri = "file:./" + std::string(rel_path(i));
  r.mime_type = std::string(mime_type(i));
  r.content_type = "text";
  r.extra_type = r.type;
  r.size = size(i);
  r.last_modified = std::string(last_modified(i));
  r.access_method = "qx";
  r.name = std::string(name(i));
  return r;
}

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

Result<DirectoryListing, FsOpError> list_directory_compact(const AllowList& allow_list,
                                                           const std::string& ds_connection_id, std::string_view path,
                                                           std::uint64_t depth, bool follow_symlinks,
                                                           std::optional<std::uint64_t> limit,
                                                           const std::optional<std::string>& page_token) {
  auto resolved = allow_list.resolve_within_root(ds_connection_id, path);
  if (!resolved) return fail(FsOpError(std::move(resolved).error()));
  std::filesystem::path root = *resolved;
  if (auto entry = allow_list.get(ds_connection_id)) root = (*entry)->root_path;

  const auto max_depth =
      static_cast<std::size_t>(std::min<std::uint64_t>(depth, std::numeric_limits<std::size_t>::max()));
  ListingBuilder builder;
  SourceWalk walk(root, *resolved, root, follow_symlinks, nullptr, max_depth);
  walk.for_each([&](const fs_filter::WalkEntry& e) {
    const bool is_dir = e.is_dir();
    std::string name;
    std::string rel_path;
    if (e.depth == 0) {
      name = path_text(last_name(*resolved).value_or(""));
      rel_path = start_rel_path(path);
    } else {
      name = path_text(e.file_name);
      rel_path = rel_path_of(root, e.path);
    }
    std::optional<std::uint64_t> size;
    std::optional<std::string> modified;
    if (auto meta = walk.metadata(e)) {
      if (!is_dir) size = meta->size;
      modified = meta->modified_text();
    }
    builder.add(name, rel_path, modified ? *modified : now_text(), is_dir, size);
    return true;
  });
  builder.sort();
  return builder.finish(limit, page_token);
}

Result<ListDirectoryResult, FsOpError> list_directory_blocking(const AllowList& allow_list,
                                                               const std::string& ds_connection_id,
                                                               std::string_view path, std::uint64_t depth,
                                                               bool follow_symlinks, std::optional<std::uint64_t> limit,
                                                               const std::optional<std::string>& page_token) {
  auto listing = list_directory_compact(allow_list, ds_connection_id, path, depth, follow_symlinks, limit, page_token);
  if (!listing) return fail(std::move(listing).error());
  ListDirectoryResult result;
  result.entries.reserve(listing->page_size());
  for (std::size_t i = 0; i < listing->page_size(); ++i) result.entries.push_back(listing->record(i));
  result.next_page_token = std::move(listing->next_page_token);
  result.has_more = listing->has_more;
  return result;
}

}  // namespace riruza
