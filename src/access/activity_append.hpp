#pragma once
// Adding one entry's line to the file: every append stands alone (opened by name, checked for
// rotation, written in one write, closed), so a moved or deleted file, a full disk or a crash costs
// at most the lines it touched.
#include <filesystem>
#include <string>

#include "access/activity_entry.hpp"
#include "util/result.hpp"

namespace riruza {

// Appends the entry's line, first rotating a file larger than kActivityRotateBytes. The size test,
// the rotation and the write happen under one process-wide lock, so concurrent appends never rotate
// twice nor interleave their lines. A file whose last line was cut short (a crash during an append)
// gets a line break first, so the new line stands alone. A new file is created with mode 0600: it
// holds what users wrote and who they are. A failure gives the system's error text.
Status<std::string> append_jsonl(const std::filesystem::path& path, const ActivityLogEntry& entry);

}  // namespace riruza
