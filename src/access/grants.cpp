/*
 * Narrows a grant to what the device permits and finds the executables behind its commands.
 * effective_capabilities filters the words of a grant, while resolve_commands builds a search path
 * for each command and hands it to find_executable. A command that is not found keeps its key with
 * an empty value.
 */
#include "access/grants.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace riruza {

namespace {

bool contains(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st;
  // stat follows links, so a link to a program counts. The regular-file test is needed because
  // folders usually carry the execute bit too.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // AT_EACCESS asks for the effective user and group, which are the ones that count when a program
  // is started.
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::filesystem::path current_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return ".";
  return cwd;
}

}  // namespace

std::vector<std::string> effective_capabilities(const DevicePolicy& policy,
                                                const std::vector<std::string>& grant_capabilities, bool read_only) {
  std::vector<std::string> out;
  for (const auto& word : grant_capabilities) {
    if (!contains(policy.capabilities, word)) continue;
    // On a read-only root, a grant of "read" and "write" keeps just "read", even when the policy
    // lists both.
    if (read_only && word != "read" && word != "list" && word != "search") continue;
    out.push_back(word);
  }
  return out;
}

std::optional<std::filesystem::path> find_executable(std::string_view command,
                                                     const std::optional<std::string>& search_path,
                                                     const std::filesystem::path& cwd) {
  if (command.empty()) return std::nullopt;
  const std::filesystem::path name{std::string(command)};
  // A command with a slash is tried at that one place, and the search path is not consulted.
  if (command.find('/') != std::string_view::npos) {
    auto candidate = name.is_absolute() ? name : cwd / name;
    if (is_executable_file(candidate)) return candidate;
    return std::nullopt;
  }
  if (!search_path) return std::nullopt;
  std::string_view rest = *search_path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    // Empty entries are skipped and do not mean the current folder: "/a::/b" tries "/a" and "/b".
    if (!folder.empty()) {
      std::filesystem::path dir{std::string(folder)};
      auto candidate = (dir.is_absolute() ? dir : cwd / dir) / name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

ResolvedCommands resolve_commands(const std::vector<std::string>& allowed_commands,
                                  const std::vector<std::string>& path_additions) {
  ResolvedCommands out;
  for (const auto& command : allowed_commands) {
    const auto cwd = current_folder();
    const char* env_path = std::getenv("PATH");
    std::optional<std::string> search_path;
    if (env_path) search_path = env_path;
    if (!path_additions.empty()) {
      bool joinable = true;
      std::string joined;
      for (std::size_t i = 0; i < path_additions.size(); ++i) {
        // find_executable splits at colons, so an addition containing one would turn into two
        // folders; the command is left unresolved instead.
        if (path_additions[i].find(':') != std::string::npos) joinable = false;
        if (i > 0) joined += ':';
        joined += path_additions[i];
      }
      if (!joinable) {
        out[command] = std::nullopt;
        continue;
      }
      // Additions stand before PATH and win: "/x" with PATH "/bin" searches "/x:/bin".
      if (env_path) joined += std::string(":") + env_path;
      search_path = std::move(joined);
    }
    out[command] = find_executable(command, search_path, cwd);
  }
  return out;
}

}  // namespace riruza
