#pragma once
// Small path helpers shared by the walks: how a walked path is shown to the hub, and the metadata
// the walks report.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/time.hpp"

namespace riruza {

// Path bytes as text for the hub: invalid UTF-8 replaced by U+FFFD.
std::string path_text(std::string_view bytes);

// The hub's view of a walked path: relative to `root` (component-wise), "/" in place of every
// backslash. A path outside `root` is given whole, its backslashes kept.
std::string rel_path_of(const std::filesystem::path& root, const std::filesystem::path& path);

// What the walks report about an entry.
struct EntryMetadata {
  bool is_dir = false;
  std::uint64_t size = 0;
  // Absent past what a nanosecond time point holds (2262); file systems keep later times.
  std::optional<timefmt::Nanos> modified;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanos = 0;
  // The modification time as RFC 3339 text; none outside the years 0000 to 9999.
  std::optional<std::string> modified_text() const;
};

EntryMetadata entry_metadata_from(const struct stat& st);

}  // namespace riruza
