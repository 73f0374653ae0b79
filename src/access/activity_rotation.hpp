#pragma once
// The file keeps one older generation: past a size it is moved aside whole, so the trail on disk
// stays bounded without ever cutting a line.
#include <cstdint>
#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace riruza {

// A file larger than this (in bytes) when a line is to be added is rotated first.
inline constexpr std::uint64_t kActivityRotateBytes = 5 * 1024 * 1024;

// "activity.jsonl" -> "activity.jsonl.1"
std::filesystem::path rotated_path(const std::filesystem::path& path);
// Moves the file to its rotated name, replacing the older generation. A failure gives the system's
// error text, and the file stays where it was.
Status<std::string> rotate(const std::filesystem::path& path);

}  // namespace riruza
