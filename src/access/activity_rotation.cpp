/*
 * Moves a log file aside by renaming it, after removing the older generation under that name.
 */
#include "access/activity_rotation.hpp"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "util/files.hpp"

namespace riruza {

std::filesystem::path rotated_path(const std::filesystem::path& path) {
  auto rotated = path;
  // Only the last extension is replaced, so "audit.log" becomes "audit.jsonl.1".
  rotated.replace_extension("jsonl.1");
  return rotated;
}

Status<std::string> rotate(const std::filesystem::path& path) {
  const auto rotated = rotated_path(path);
  ::unlink(rotated.c_str());  // a failure that matters shows in the rename
  if (::rename(path.c_str(), rotated.c_str()) != 0) return fail(files::error_text(errno));
  return Unit{};
}

}  // namespace riruza
