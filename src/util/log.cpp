/*
 * Turns log events into text lines and passes them to one process-wide sink. An event is first
 * checked against the level limit and for an installed sink, then formatted, then handed over on
 * the calling thread. The helpers that build fields escape or quote text values, so formatting
 * appends them unchanged. Events raised before a sink is installed are dropped.
 */
#include "util/log.hpp"

#include <atomic>

#include "util/text.hpp"
#include "util/time.hpp"

namespace riruza::log {

namespace {

struct Installed {
  Sink sink;
  bool colour;
};

// Goes from null to a sink once and never back, so readers need no lock.
std::atomic<Installed*> g_installed{nullptr};

constexpr std::string_view kReset = "\x1b[0m";

void styled(std::string& out, std::string_view sgr, std::string_view piece, bool colour) {
  if (!colour) {
    out += piece;
    return;
  }
  // For sgr "31" and piece "ERROR": ESC[31m, ERROR, ESC[0m. The reset keeps the style from
  // reaching the next piece.
  out += "\x1b[";
  out += sgr;
  out += 'm';
  out += piece;
  out += kReset;
}

std::string format_fields(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                          std::string_view message, const Field* first, const Field* last, bool colour) {
  // Both tables are indexed by the numeric value of Level, so their order must follow the enum.
  // Names are padded to five characters to keep the columns aligned.
  static constexpr std::string_view kNames[] = {"ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
  static constexpr std::string_view kColours[] = {"31", "33", "32", "34", "35"};
  auto li = static_cast<std::size_t>(level);
  std::string out;
  out.reserve(96 + message.size());
  styled(out, "2", timefmt::log_time(time), colour);
  out += ' ';
  styled(out, kColours[li], kNames[li], colour);
  out += ' ';
  styled(out, "2", target, colour);
  styled(out, "2", ":", colour);
  out += ' ';
  out += text::escape_controls(message);
  for (const Field* f = first; f != last; ++f) {
    out += ' ';
    styled(out, "3", f->name, colour);
    styled(out, "2", "=", colour);
    out += f->value;
  }
  out += '\n';
  return out;
}

}  // namespace

Field display(std::string_view name, std::string_view value) { return {name, text::escape_controls(value)}; }
Field str(std::string_view name, std::string_view value) { return {name, text::quoted(value)}; }
Field debug(std::string_view name, std::string_view written) { return {name, text::escape_controls(written)}; }

std::string debug_optional(const std::string* value) {
  if (value == nullptr) return "None";
  return "Some(" + text::quoted(*value) + ")";
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool colour) {
  return format_fields(time, level, target, message, fields.begin(), fields.end(), colour);
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields, bool colour) {
  return format_fields(time, level, target, message, fields.data(), fields.data() + fields.size(), colour);
}

bool install(Sink sink, bool colour) {
  auto* fresh = new Installed{std::move(sink), colour};
  Installed* expected = nullptr;
  // Of several racing callers one finds null; the others free their copy and return false.
  if (!g_installed.compare_exchange_strong(expected, fresh)) {
    delete fresh;
    return false;
  }
  return true;  // kept for the life of the process
}

bool enabled(Level level) {
  // With kMaxLevel at Info (2), Warn (1) passes and Debug (3) does not.
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(kMaxLevel) &&
         g_installed.load(std::memory_order_acquire) != nullptr;
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level)) return;
  Installed* sink = g_installed.load(std::memory_order_acquire);
  // The line is a temporary: a sink that keeps it past the call must copy it.
  sink->sink(format_line(std::chrono::system_clock::now(), level, target, message, fields, sink->colour));
}

}  // namespace riruza::log
