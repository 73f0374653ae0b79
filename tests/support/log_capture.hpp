#pragma once
// Captures the log lines of a test program. The process-wide sink can be installed only once, so
// every test that looks at log events shares this one capture (header-only: no build change).
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.hpp"

namespace riruza::test {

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
            std::lock_guard l(st.mutex);
            st.lines.emplace_back(line);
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

 private:
  struct State {
    std::mutex mutex;
    bool installed = false;
    std::vector<std::string> lines;
  };
  static State& state() {
    static State s;
    return s;
  }
};

}  // namespace riruza::test
