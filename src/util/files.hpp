#pragma once
// Whole-file reads and writes for the agent's small configuration files.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "util/result.hpp"

namespace riruza::files {

// The system's text for an error, in the C locale (the window's toolkit changes the process locale).
std::string error_text(int errnum);
std::string error_text(const std::error_code& ec);

// Reads the whole file; a failure gives the system's error text (with "(os error N)").
Result<std::string, std::string> read_all(const std::filesystem::path& path);

// Creates the parent folder with its ancestors when the path has a non-empty one.
Status<std::string> create_parent_dirs(const std::filesystem::path& path);

// Creates or truncates the file and writes the bytes.
Status<std::string> write_all(const std::filesystem::path& path, std::string_view bytes, int mode = 0666);

}  // namespace riruza::files
