/*
 * Walks a folder of a data source and packs what it finds into a sorted, paged listing with few
 * allocations. list_directory_compact resolves the path, lets the walk feed a ListingBuilder one
 * entry at a time, then calls sort and finally finish. That order matters: the page is cut by
 * position, which means something only once the entries are sorted, and finish moves the listing
 * out, leaving the builder spent. The DirectoryListing accessors then piece paths together from
 * shared folder texts and packed blocks, and list_directory_blocking uses them to expand the page
 * into records.
 */
#include "ops/fs_list.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "access/containment.hpp"
#include "ops/mime_types.hpp"
#include "ops/path_utils.hpp"
#include "ops/walk_access.hpp"
#include "util/heap.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace riruza {
namespace {

std::string now_text() {
  return timefmt::rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(timefmt::Clock::now()));
}

// The start entry's path as the hub wrote it, without trailing "/"; the root itself is "".
std::string start_rel_path(std::string_view requested) {
  // The start entry is shown under the request's own text, so "docs//" becomes "docs", and both
  // "." and "/" become the empty path of the root.
  if (requested == ".") return "";
  while (!requested.empty() && requested.back() == '/') requested.remove_suffix(1);
  return std::string(requested);
}

// Entry keeps its lengths in 32 bits to stay small; a longer text throws here instead of being cut
// to a wrong length.
std::uint32_t text_size(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("a listed name is too long");
  return static_cast<std::uint32_t>(n);
}

// a.head + a.tail against b.head + b.tail, byte by byte, as one text each.
int compare_joined(DirectoryListing::RelPath a, DirectoryListing::RelPath b) {
  for (;;) {
    // An empty head takes over its tail, so the loop only ever compares heads. With {"a/", "b"}
    // against {"a/b", ""}, the first round matches "a/" and leaves "" and "b"; the swap then
    // brings up "b" on the left, the second round matches it, and both sides end empty, giving 0.
    if (a.head.empty()) std::swap(a.head, a.tail);
    if (b.head.empty()) std::swap(b.head, b.tail);
    // A side that runs out first is a prefix of the other and sorts before it: -1 when a is
    // exhausted, 1 when b is, 0 when both are.
    if (a.head.empty() || b.head.empty()) return (a.head.empty() ? 0 : 1) - (b.head.empty() ? 0 : 1);
    const std::size_t n = std::min(a.head.size(), b.head.size());
    if (int c = a.head.substr(0, n).compare(b.head.substr(0, n)); c != 0) return c;
    a.head.remove_prefix(n);
    b.head.remove_prefix(n);
  }
}

}  // namespace

// Collects entries into the DirectoryListing it owns. An entry is stored either with a folder
// index and its name, or with kOwnPath and its whole path; the accessors depend on that choice
// matching what add wrote into the block.
class ListingBuilder {
 public:
  using Entry = DirectoryListing::Entry;

  explicit ListingBuilder(std::filesystem::path root)
      : root_(std::move(root)), root_components_(component_count(root_)) {}

  // An entry whose path the hub sees as `path`, taken whole.
  void add_whole(std::string_view name, std::string_view path, std::string_view modified, bool is_dir,
                 std::optional<std::uint64_t> size) {
    add(DirectoryListing::kOwnPath, name, path, modified, is_dir, size);
  }

  // An entry met below the start: the hub sees its path as rel_path_of(root, its path).
  void add_walked(const fs_filter::WalkEntry& walked, std::string_view modified, bool is_dir,
                  std::optional<std::uint64_t> size) {
    std::string lossy;
    std::string_view name = walked.file_name;
    // `lossy` backs the view in `name`, so it has to live until add has copied the bytes. Folder
    // matching below uses this converted name too, since that is what ends the displayed path.
    if (!utf8::is_valid(name)) name = lossy = utf8::lossy(name);
    if (auto folder = folder_of(walked, name)) {
      add(*folder, name, {}, modified, is_dir, size);
    } else {
      add(DirectoryListing::kOwnPath, name, rel_path_of(root_, walked.path), modified, is_dir, size);
    }
  }

  // Folders first, then by path bytewise; stable, so equal paths keep their walk order.
  void sort() {
    const DirectoryListing& l = listing;
    std::stable_sort(listing.entries_.begin(), listing.entries_.end(), [&l](const Entry& a, const Entry& b) {
      if (a.is_dir != b.is_dir) return static_cast<bool>(a.is_dir);
      // Entries of one folder share the text before their names, so comparing the names alone
      // gives the same order without joining the paths.
      if (a.folder == b.folder && a.folder != DirectoryListing::kOwnPath) {
        return std::string_view(a.text, a.name_size) < std::string_view(b.text, b.name_size);
      }
      return compare_joined(l.parts_of(a), l.parts_of(b)) < 0;
    });
  }

  // Cuts the page: from the token's offset, `limit` entries; without a limit, all of them.
  DirectoryListing finish(std::optional<std::uint64_t> limit, const std::optional<std::string>& page_token) {
    const std::size_t count = listing.entries_.size();
    listing.page_end_ = count;
    if (limit) {
      // With 25 entries and a limit of 10, token "10" gives entries 10 to 19 and the next token
      // "20"; token "20" gives window 20 to 30, clamped to 25, with no further page. An offset
      // past the end gives an empty page. Without a limit the token is not read.
      const PageWindow page = page_window(page_token, *limit);
      listing.page_begin_ = static_cast<std::size_t>(std::min<std::uint64_t>(page.offset, count));
      listing.page_end_ = static_cast<std::size_t>(std::min<std::uint64_t>(page.end, count));
      listing.has_more = page.end < count;
      if (listing.has_more) listing.next_page_token = std::to_string(page.end);
    }
    return std::move(listing);
  }

 private:
  // Texts go into blocks that double up to this size (a longer text gets a block of its own): a large
  // listing's blocks are mapped on their own and handed back whole when it is freed.
  static constexpr std::size_t kFirstBlockBytes = std::size_t{64} << 10;
  static constexpr std::size_t kBlockBytes = heap::kLargeBytes;

  void add(std::uint32_t folder, std::string_view name, std::string_view path, std::string_view modified, bool is_dir,
           std::optional<std::uint64_t> size) {
    Entry e;
    e.folder = folder;
    e.name_size = text_size(name.size());
    e.path_size = text_size(path.size());
    // The length of the time text is kept in a single byte, hence the limit of 255.
    if (modified.size() > std::numeric_limits<std::uint8_t>::max()) throw std::length_error("a time text is too long");
    e.modified_size = static_cast<std::uint8_t>(modified.size());
    e.is_dir = is_dir;
    e.has_size = size.has_value();
    e.size = size.value_or(0);
    e.mime = mime_index(is_dir ? std::string_view("application/directory") : mime_type_for(name));
    // Name, path and time are laid end to end in one piece; parts_of and last_modified find them
    // again by adding up the sizes, so the order here must match theirs.
    char* text = text_space(name.size() + path.size() + modified.size());
    e.text = text;
    for (std::string_view part : {name, path, modified}) {
      // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
      if (!part.empty()) std::memcpy(text, part.data(), part.size());
      text += part.size();
    }
    auto& entries = listing.entries_;
    // Growth is done by hand, from 64 entries and then doubling, so that each new buffer can be
    // given the huge page hint before it is filled.
    if (entries.size() == entries.capacity()) {
      entries.reserve(std::max<std::size_t>(64, entries.capacity() * 2));
      heap::prefer_huge_pages(entries.data(), entries.capacity() * sizeof(Entry));
    }
    entries.push_back(e);
  }

  char* text_space(std::size_t n) {
    // What is left of the old block is abandoned. Blocks are never resized, and growing blocks_
    // moves only the owning pointers, so text pointers already stored in entries stay valid.
    if (n > block_left_) {
      next_block_ = std::min(kBlockBytes, next_block_ * 2);
      const std::size_t bytes = std::max(n, next_block_);
      listing.blocks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
      heap::prefer_huge_pages(listing.blocks_.back().get(), bytes);
      block_at_ = listing.blocks_.back().get();
      block_left_ = bytes;
    }
    char* at = block_at_;
    block_at_ += n;
    block_left_ -= n;
    return at;
  }

  std::uint16_t mime_index(std::string_view type) {
    auto& types = listing.mime_types_;
    // Neighbouring entries often share a type, so the last index is tried before the linear
    // search.
    if (last_mime_ < types.size() && types[last_mime_] == type) return last_mime_;
    auto it = std::find(types.begin(), types.end(), type);
    if (it == types.end()) {
      // Indexes run from 0 to 65535, so a table of 65536 types is full and the next new one is
      // refused.
      if (types.size() > std::numeric_limits<std::uint16_t>::max()) throw std::length_error("too many MIME types");
      it = types.insert(it, type);
    }
    last_mime_ = static_cast<std::uint16_t>(it - types.begin());
    return last_mime_;
  }

  // An entry's path as the hub sees it is rel_path_of(root, its path), and for the entries of one
  // folder that is one text followed by the entry's name (the path's bytes after the folder's "/"
  // are the name's alone). So the whole path is split into components once per folder, not per
  // entry. None: the path is to be taken whole, for a name holding a backslash (shown as "/"), and
  // for a folder above the root's depth, whose entries may name the root itself.
  std::optional<std::uint32_t> folder_of(const fs_filter::WalkEntry& walked, std::string_view name) {
    const std::string& path = walked.path.native();
    const std::string& raw = walked.file_name;
    if (raw.find('\\') != std::string::npos || path.size() <= raw.size() ||
        path.compare(path.size() - raw.size(), raw.size(), raw) != 0) {
      return std::nullopt;
    }
    // The key is the folder's path with its trailing separator, viewed inside the walked path; it
    // is copied only for the map lookup, not when it equals the last folder's.
    const std::string_view key(path.data(), path.size() - raw.size());
    if (last_folder_ && key == last_folder_->first) return last_folder_->second;
    auto known = folders_by_path_.find(std::string(key));
    if (known == folders_by_path_.end()) {
      std::optional<std::uint32_t> index;
      if (component_count(std::filesystem::path(std::string(key))) >= root_components_) {
        std::string rel = rel_path_of(root_, walked.path);
        // The folder part is accepted only if the displayed path really ends in the displayed
        // name. The index must also stay below kOwnPath, which is reserved as the marker for whole
        // paths.
        if (rel.size() >= name.size() && rel.compare(rel.size() - name.size(), name.size(), name) == 0 &&
            listing.folders_.size() < DirectoryListing::kOwnPath) {
          // A displayed path of "docs/a.txt" with name "a.txt" shrinks from 10 bytes to 5, leaving
          // "docs/" for all entries of that folder.
          rel.resize(rel.size() - name.size());
          index = static_cast<std::uint32_t>(listing.folders_.size());
          listing.folders_.push_back(std::move(rel));
        }
      }
      // A refusal is remembered as an empty index, so the folder's later entries skip the check as
      // well.
      known = folders_by_path_.emplace(std::string(key), index).first;
    }
    last_folder_ = &*known;
    return known->second;
  }

  DirectoryListing listing;
  std::filesystem::path root_;
  std::size_t root_components_ = 0;
  std::unordered_map<std::string, std::optional<std::uint32_t>> folders_by_path_;
  // Points at an element of folders_by_path_. An unordered_map keeps its elements in place when it
  // rehashes, and nothing is erased here, so the pointer stays good.
  const std::pair<const std::string, std::optional<std::uint32_t>>* last_folder_ = nullptr;
  char* block_at_ = nullptr;
  std::size_t block_left_ = 0;
  // Starts at half the first size because text_space doubles it before allocating.
  std::size_t next_block_ = kFirstBlockBytes / 2;
  std::uint16_t last_mime_ = 0;
};

// An own path lies right after the name in the entry's text; otherwise the folder's text comes
// first and the name completes it.
DirectoryListing::RelPath DirectoryListing::parts_of(const Entry& e) const {
  if (e.folder == kOwnPath) return {std::string_view(e.text + e.name_size, e.path_size), {}};
  return {folders_[e.folder], std::string_view(e.text, e.name_size)};
}

std::string_view DirectoryListing::last_modified(std::size_t i) const {
  const Entry& e = entry(i);
  return std::string_view(e.text + e.name_size + e.path_size, e.modified_size);
}

std::optional<std::uint64_t> DirectoryListing::size(std::size_t i) const {
  const Entry& e = entry(i);
  if (!e.has_size) return std::nullopt;
  return e.size;
}

NorlResourceMetadata DirectoryListing::record(std::size_t i) const {
  NorlResourceMetadata r;
  r.type = is_dir(i) ? "directory" : "file";
  const RelPath path = rel_path(i);
  r.uri.append("file:./").append(path.head).append(path.tail);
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
  // from_chars takes no sign for an unsigned value, so "+40" reads as 40 once its plus is gone,
  // while "++4" and "-1" read as 0. Text left over, as in "4x", also gives 0.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

PageWindow page_window(const std::optional<std::string>& token, std::uint64_t page_size) {
  PageWindow w;
  w.offset = page_offset_from_token(token);
  // The test subtracts instead of adding, so it cannot wrap itself: an offset 5 below the maximum
  // with a page size of 10 ends at the maximum.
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
  // Displayed paths are relative to the data source's root, not to the folder being listed; the
  // resolved path serves as root only if the entry lookup fails.
  if (auto entry = allow_list.get(ds_connection_id)) root = (*entry)->root_path;

  const auto max_depth =
      static_cast<std::size_t>(std::min<std::uint64_t>(depth, std::numeric_limits<std::size_t>::max()));
  ListingBuilder builder(root);
  SourceWalk walk(root, *resolved, root, follow_symlinks, nullptr, max_depth);
  walk.for_each([&](const fs_filter::WalkEntry& e) {
    const bool is_dir = e.is_dir();
    std::optional<std::uint64_t> size;
    std::optional<std::string> modified;
    // An entry whose metadata cannot be had is still listed, without a size and with the current
    // time. Folders carry no size in either case.
    if (auto meta = walk.metadata(e)) {
      if (!is_dir) size = meta->size;
      modified = meta->modified_text();
    }
    if (!modified) modified = now_text();
    if (e.depth == 0) {
      builder.add_whole(path_text(last_name(*resolved).value_or("")), start_rel_path(path), *modified, is_dir, size);
    } else {
      builder.add_walked(e, *modified, is_dir, size);
    }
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
  // Records are built for the page alone, after the whole listing has been sorted in its compact
  // form.
  for (std::size_t i = 0; i < listing->page_size(); ++i) result.entries.push_back(listing->record(i));
  result.next_page_token = std::move(listing->next_page_token);
  result.has_more = listing->has_more;
  return result;
}

}  // namespace riruza
