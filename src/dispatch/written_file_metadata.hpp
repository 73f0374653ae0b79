#pragma once
// The metadata fs.write and fs.edit answer with, for the file they wrote.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace riruza {

// The "metadata" of a file that fs.write or fs.edit wrote: its type, uri, MIME type, size and time.
nlohmann::json written_file_metadata(const std::string& path, std::uint64_t size, const std::string& last_modified);

}  // namespace riruza
