/*
 * Lists a directory tree in full before handing any of it out. build_walker_instrumented examines
 * the start path, then walk_dir recursively appends what lies below it to one shared vector, which
 * the returned Walker owns. An entry that cannot be examined is left out without an error item,
 * and a folder that cannot be opened is listed without contents.
 */
#include "ops/walk_source.hpp"

#include <dirent.h>
#include <sys/stat.h>

namespace riruza::fs_filter {
namespace {

FileType type_of(mode_t m) {
  if (S_ISDIR(m)) return FileType::Directory;
  if (S_ISREG(m)) return FileType::Regular;
  if (S_ISLNK(m)) return FileType::Symlink;
  return FileType::Other;
}

void walk_dir(const std::filesystem::path& dir, std::size_t depth, bool follow, std::optional<std::size_t> max_depth,
              WalkStats* stats, std::vector<WalkEntry>& out) {
  // `depth` belongs to `dir`, and its entries get one more. With a limit of 1, the start (0) is
  // read and its entries are listed at depth 1, but their own contents are not.
  if (max_depth && depth >= *max_depth) return;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // Names are collected and the stream closed before recursing, so one directory stream is open at
  // a time however deep the tree goes.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name.front() == '.') continue;
    // Compared by exact name before the type is known, so a regular file called "build" is skipped
    // too. The start itself is not tested.
    if (name == "node_modules" || name == "target" || name == "dist" || name == "build" || name == "out") continue;
    names.push_back(name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    WalkEntry entry;
    entry.path = dir / name;
    entry.file_name = name;
    entry.depth = depth + 1;
    struct stat st;
    if (::lstat(entry.path.c_str(), &st) != 0) continue;
    entry.is_symlink = S_ISLNK(st.st_mode);
    // When following, this overwrites the link's own data with its target's, so is_symlink must be
    // taken first. A dangling link is dropped here.
    if (follow && ::stat(entry.path.c_str(), &st) != 0) continue;
    entry.type = type_of(st.st_mode);
    if (stats) ++(entry.is_dir() ? stats->dirs_visited : stats->files_visited);
    // Added before descending, which puts a folder ahead of its contents.
    out.push_back(entry);
    if (entry.is_dir()) walk_dir(entry.path, depth + 1, follow, max_depth, stats, out);
  }
}

}  // namespace

Walker build_walker_instrumented(const WalkStart& start, const std::filesystem::path& /*root*/, bool follow_symlinks,
                                 std::shared_ptr<WalkStats> stats, std::optional<std::size_t> max_depth) {
  std::vector<WalkEntry> out;
  struct stat st;
  if (::lstat(start.path.c_str(), &st) != 0) return Walker(std::move(out));
  WalkEntry entry;
  entry.path = start.path;
  entry.file_name = start.path.filename().native();
  entry.is_symlink = S_ISLNK(st.st_mode);
  if (follow_symlinks && ::stat(start.path.c_str(), &st) != 0) return Walker(std::move(out));
  entry.type = type_of(st.st_mode);
  out.push_back(entry);
  if (entry.is_dir()) walk_dir(start.path, 0, follow_symlinks, max_depth, stats.get(), out);
  return Walker(std::move(out));
}

}  // namespace riruza::fs_filter
