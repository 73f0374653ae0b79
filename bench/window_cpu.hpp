#pragma once
// CPU time spent on the agent's window: its main (GTK) thread and the web processes it started,
// read from the scheduler's per-thread counters (nanoseconds, unlike the tick counts of "stat").
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace window_cpu {

inline std::uint64_t task_ns(const std::filesystem::path& task) {
  std::ifstream in(task / "schedstat");
  std::uint64_t ns = 0;
  in >> ns;
  return ns;
}

// The agent's main thread: the one that runs the window's event loop.
inline std::uint64_t gtk_thread_ns(pid_t agent) {
  return task_ns(std::filesystem::path("/proc") / std::to_string(agent) / "task" / std::to_string(agent));
}

// Every thread of the agent, its window's thread included.
inline std::uint64_t process_ns(pid_t pid) {
  std::uint64_t total = 0;
  std::error_code ec;
  auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) total += task_ns(task.path());
  return total;
}

// Every thread of the agent's children named "WebKitWebProcess" (cut to 15 bytes by the kernel).
inline std::uint64_t web_process_ns(pid_t agent) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(proc.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto open = line.find('(');
    auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) continue;
    if (line.substr(open + 1, close - open - 1) != "WebKitWebProces") continue;
    // After the name: state, then the parent's pid.
    if (std::stol(line.substr(close + 4)) != agent) continue;
    for (const auto& task : std::filesystem::directory_iterator(proc.path() / "task", ec)) total += task_ns(task.path());
  }
  return total;
}

}  // namespace window_cpu
