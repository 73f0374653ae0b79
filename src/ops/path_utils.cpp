/*
 * Turns what the walks find into what the hub is shown: paths into valid text, stat results into
 * plain metadata. rel_path_of first tries plain_tail, which cuts the root off by bytes, and falls
 * back on the component comparison of path_below when the spelling is unusual. path_text converts
 * either result before the separators are replaced.
 */
#include "ops/path_utils.hpp"

#include <algorithm>

#include "access/containment.hpp"
#include "util/utf8.hpp"

namespace riruza {
namespace {

// The part of `path` below `root` when `path` is `root` + "/" + plain names, the form every walk
// builds; none when some other spelling needs the full component comparison.
std::optional<std::string_view> plain_tail(std::string_view root, std::string_view path) {
  if (root.empty() || root.back() == '/' || path.size() <= root.size() + 1) return std::nullopt;
  // The byte after the root must be a slash, or "/data2/x" would count as lying below "/data".
  if (path.compare(0, root.size(), root) != 0 || path[root.size()] != '/') return std::nullopt;
  std::string_view tail = path.substr(root.size() + 1);
  if (tail.back() == '/' || tail.front() == '/' || tail.find("//") != std::string_view::npos) return std::nullopt;
  // "." and ".." components spell differently from what they name.
  std::size_t start = 0;
  while (start <= tail.size()) {
    std::size_t slash = tail.find('/', start);
    if (slash == std::string_view::npos) slash = tail.size();
    std::string_view name = tail.substr(start, slash - start);
    if (name == "." || name == "..") return std::nullopt;
    start = slash + 1;
  }
  return tail;
}

}  // namespace

std::string path_text(std::string_view bytes) {
  return utf8::is_valid(bytes) ? std::string(bytes) : utf8::lossy(bytes);
}

std::string rel_path_of(const std::filesystem::path& root, const std::filesystem::path& path) {
  std::string out;
  if (auto tail = plain_tail(root.native(), path.native())) {
    out = path_text(*tail);
  } else if (auto below = path_below(path, root)) {
    out = path_text(below->native());
  } else {
    return path_text(path.native());
  }
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

EntryMetadata entry_metadata_from(const struct stat& st) {
  EntryMetadata meta;
  meta.is_dir = S_ISDIR(st.st_mode);
  meta.size = static_cast<std::uint64_t>(st.st_size);
  meta.modified_seconds = st.st_mtim.tv_sec;
  meta.modified_nanos = st.st_mtim.tv_nsec;
  using std::chrono::nanoseconds;
  // nanoseconds::max() is 9223372036 whole seconds and a fraction. One second less, 9223372035,
  // leaves room to add up to 999999999 nanoseconds without overflow; times beyond that on either
  // side leave `modified` empty.
  constexpr auto kMaxSeconds = std::chrono::duration_cast<std::chrono::seconds>(nanoseconds::max()).count() - 1;
  if (st.st_mtim.tv_sec <= kMaxSeconds && st.st_mtim.tv_sec >= -kMaxSeconds) {
    meta.modified = timefmt::Nanos(std::chrono::seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec));
  }
  return meta;
}

std::optional<std::string> EntryMetadata::modified_text() const {
  return timefmt::rfc3339(modified_seconds, modified_nanos);
}

}  // namespace riruza
