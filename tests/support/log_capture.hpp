#pragma once
// Captures the log lines of a test program. The process-wide sink can be installed only once, so
// every test that looks at log events shares this one capture (header-only: no build change).
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.hpp"

namespace riruza::test {

// The message of a formatted line ("<time> <LEVEL> <target>: <message>[ <field>=<value>]..."), or
// empty. Messages hold no '=', so the message ends where the first " name=" begins.
inline std::string log_message(std::string_view line) {
  constexpr std::size_t kLevelWidth = 5;  // "ERROR", " WARN", " INFO", "DEBUG"
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  auto first_space = line.find(' ');
  if (first_space == std::string_view::npos) return {};
  auto after_level = first_space + 1 + kLevelWidth + 1;
  if (after_level > line.size()) return {};
  auto colon = line.find(": ", after_level);
  if (colon == std::string_view::npos) return {};
  std::string_view rest = line.substr(colon + 2);
  auto equals = rest.find('=');
  if (equals == std::string_view::npos) return std::string(rest);
  auto space = rest.rfind(' ', equals);
  return std::string(rest.substr(0, space == std::string_view::npos ? 0 : space));
}

// The written value of field `name`: everything up to the next " <identifier>=" or the line's end
// (its line feed left out).
inline std::optional<std::string> log_field(std::string_view line, std::string_view name) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::string key = " " + std::string(name) + "=";
  auto at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + key.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != ' ') continue;
    std::size_t j = i + 1;
    while (j < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[j])) || rest[j] == '_')) ++j;
    if (j > i + 1 && j < rest.size() && rest[j] == '=') return std::string(rest.substr(0, i));
  }
  return std::string(rest);
}

class LogCapture {
 public:
  // Starts a fresh capture; lines logged before are dropped.
  LogCapture() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.installed) {
      s.installed = log::install(
          [](std::string_view line) {
            auto& st = state();
            {
              std::lock_guard l(st.mutex);
              st.lines.emplace_back(line);
            }
            st.changed.notify_all();
          },
          /*colour=*/false);
    }
    s.lines.clear();
  }

  std::vector<std::string> lines() const {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.lines;
  }

  // The captured lines that contain every one of the pieces.
  std::vector<std::string> with(std::initializer_list<std::string_view> pieces) const {
    std::vector<std::string> out;
    for (auto& line : lines()) {
      bool all = true;
      for (auto p : pieces) all = all && line.find(p) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }

  // The captured lines whose message is exactly `message`.
  std::vector<std::string> events(std::string_view message) const {
    std::vector<std::string> out;
    for (auto& line : lines()) {
      if (log_message(line) == message) out.push_back(line);
    }
    return out;
  }

  // Waits until `count` events with that message were captured; false after `timeout`.
  bool wait_for(std::string_view message, std::size_t count = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    return s.changed.wait_for(lock, timeout, [&] {
      std::size_t n = 0;
      for (const auto& line : s.lines) n += log_message(line) == message ? 1 : 0;
      return n >= count;
    });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool installed = false;
    std::vector<std::string> lines;
  };
  static State& state() {
    static State s;
    return s;
  }
};

}  // namespace riruza::test
