#pragma once
// Reading the file back at start: the history the window shows survives a restart, from the lines
// that can still be read; nothing is ever written back.
#include <cstddef>
#include <filesystem>
#include <vector>

#include "access/activity_entry.hpp"

namespace riruza {

// The last `keep` readable entries of the file, oldest first, each logged step of the way; a line
// that cannot be read is skipped with a warning. A missing or unreadable file gives none.
std::vector<ActivityLogEntry> restore_activity_entries(const std::filesystem::path& path, std::size_t keep);

}  // namespace riruza
