#pragma once
// Structured logging: an event has a level, a target, a message and named fields. One process-wide
// sink receives each formatted line; without a sink events go nowhere.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace riruza::log {

enum class Level : std::uint8_t { Error, Warn, Info, Debug, Trace };

inline constexpr Level kMaxLevel = Level::Info;

namespace target {
inline constexpr std::string_view kMain = "DE_Riruza";
inline constexpr std::string_view kConnection = "DE_Riruza::connection";
inline constexpr std::string_view kDispatch = "DE_Riruza::dispatch";
inline constexpr std::string_view kAllowlist = "DE_Riruza::allowlist";
inline constexpr std::string_view kActivityLog = "DE_Riruza::activity_log";
inline constexpr std::string_view kFsOps = "DE_Riruza::fs_ops";
inline constexpr std::string_view kFsFilter = "DE_Riruza::fs_filter";
inline constexpr std::string_view kGitOps = "DE_Riruza::git_ops";
}  // namespace target

// A field with its value already in its written form.
struct Field {
  std::string_view name;
  std::string value;
};

// Display form: the text itself, control characters escaped (values may come from outside).
Field display(std::string_view name, std::string_view value);
template <std::integral I>
Field display(std::string_view name, I value) {
  return {name, std::to_string(value)};
}
// Plain text values: double-quoted with escapes.
Field str(std::string_view name, std::string_view value);
// A value whose debug form the caller has written (e.g. Some("/x") or None); controls escaped.
Field debug(std::string_view name, std::string_view written);

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool colour);
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields, bool colour);

using Sink = std::function<void(std::string_view line)>;

// Installs the process-wide sink once; false when one is installed already.
bool install(Sink sink, bool colour);

bool enabled(Level level);
void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { event(Level::Error, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { event(Level::Warn, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { event(Level::Info, t, m, f); }
inline void debug_event(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { event(Level::Debug, t, m, f); }

// The debug form of an optional path or text: Some("...") or None.
std::string debug_optional(const std::string* value);

}  // namespace riruza::log
