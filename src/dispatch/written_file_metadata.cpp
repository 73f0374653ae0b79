/*
 * Builds the reply's metadata object from the arguments: the path "docs/a.txt" gives the uri
 * "file:./docs/a.txt" and a MIME type guessed from "a.txt".
 */
#include "dispatch/written_file_metadata.hpp"

#include "ops/fs_ops.hpp"
#include "ops/mime_types.hpp"

namespace riruza {

nlohmann::json written_file_metadata(const std::string& path, std::uint64_t size, const std::string& last_modified) {
  return {{"type", "file"},
          {"uri", "file:./" + path},
          {"mimeType", guess_mime_type(fs_ops::last_segment(path))},
          {"contentType", "text"},
          {"size", size},
          {"lastModified", last_modified}};
}

}  // namespace riruza
