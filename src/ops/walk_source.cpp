#include "ops/walk_source.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace riruza {
namespace {

WalkedEntry::Type type_of(mode_t m) {
  if (S_ISDIR(m)) return WalkedEntry::Type::Dir;
  if (S_ISREG(m)) return WalkedEntry::Type::File;
  if (S_ISLNK(m)) return WalkedEntry::Type::Symlink;
  return WalkedEntry::Type::Other;
}

bool walk_dir(const std::filesystem::path& dir, std::size_t depth, bool follow, std::optional<std::size_t> max_depth,
              WalkCounters* counters, const std::function<bool(const WalkedEntry&)>& visit) {
  if (max_depth && depth >= *max_depth) return true;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return true;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name.front() == '.') continue;
    if (name == "node_modules" || name == "target" || name == "dist" || name == "build" || name == "out") continue;
    names.push_back(name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    WalkedEntry entry;
    entry.path = dir / name;
    entry.file_name = name;
    entry.depth = depth + 1;
    struct stat st;
    int rc = follow ? ::stat(entry.path.c_str(), &st) : ::lstat(entry.path.c_str(), &st);
    if (rc != 0) continue;
    entry.type = type_of(st.st_mode);
    if (counters) ++(entry.type == WalkedEntry::Type::Dir ? counters->dirs_visited : counters->files_visited);
    if (!visit(entry)) return false;
    if (entry.type == WalkedEntry::Type::Dir) {
      if (!walk_dir(entry.path, depth + 1, follow, max_depth, counters, visit)) return false;
    }
  }
  return true;
}

}  // namespace

void walk_entries(const std::filesystem::path& start, const std::filesystem::path& /*root*/, bool follow_symlinks,
                  WalkCounters* counters, std::optional<std::size_t> max_depth,
                  const std::function<bool(const WalkedEntry&)>& visit) {
  struct stat st;
  int rc = follow_symlinks ? ::stat(start.c_str(), &st) : ::lstat(start.c_str(), &st);
  if (rc != 0) return;
  WalkedEntry entry;
  entry.path = start;
  entry.file_name = start.filename().native();
  entry.type = type_of(st.st_mode);
  if (!visit(entry)) return;
  if (entry.type == WalkedEntry::Type::Dir) walk_dir(start, 0, follow_symlinks, max_depth, counters, visit);
}

}  // namespace riruza
