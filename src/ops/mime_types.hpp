#pragma once
// The MIME type of a file name.
#include <string>
#include <string_view>

namespace riruza {

// The MIME type for a file name (the last segment of a path or a directory entry's name);
// "application/octet-stream" when nothing is known.
std::string guess_mime_type(std::string_view name);
// The same, as a constant of the table (for listings, which hold one per entry).
std::string_view mime_type_for(std::string_view name);

}  // namespace riruza
