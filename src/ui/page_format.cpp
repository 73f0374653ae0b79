/*
 * Converts between the text a user types or reads and the values behind it. Parsers turn input
 * into a port or a list of commands; formatters turn times, paths, durations, users, parameters
 * and connection states into display text. The functions keep no state, and where a value is
 * missing or cannot be read they return none, a placeholder or the original text.
 */
#include "ui/page_format.hpp"

#include <ctime>

#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace riruza::ui {

// One leading plus is allowed, so "+8080" gives 8080, while "+" alone gives none. Leading zeros
// and 0 itself pass.
std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value is at most 655359 before it is turned away and cannot
    // overflow.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Commas and line ends both separate, and blank pieces are dropped: "ls, git\n\ncat" gives ls, git
// and cat. Order and duplicates are kept.
std::vector<std::string> parse_command_list(std::string_view text) {
  std::vector<std::string> items;
  while (true) {
    std::size_t cut = text.find_first_of(",\n");
    std::string_view piece = text.substr(0, cut);
    piece = text::trim_white_space(piece);
    if (!piece.empty()) items.emplace_back(piece);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return items;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// Shows the time in the machine's local zone; text that does not parse comes back unchanged.
std::string format_datetime_short(const std::string& text) {
  auto parsed = timefmt::parse_rfc3339(text);
  if (!parsed) return text;
  std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          std::chrono::floor<std::chrono::seconds>(*parsed)));
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return text;
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return n == 0 ? text : std::string(buf, n);
}

// Keeps the end of the path, and the ellipsis counts towards the limit: "abcdef" with 4 becomes an
// ellipsis and "def". Cutting at recorded starts avoids splitting a multi-byte character.
std::string truncate_path_display(std::string_view path, std::size_t max_chars) {
  // Start offsets of the characters; a byte that starts no valid sequence counts as one.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < path.size();) {
    starts.push_back(i);
    std::size_t len = utf8::sequence_length(path, i);
    i += len == 0 ? 1 : len;
  }
  if (starts.size() <= max_chars) return std::string(path);
  std::string out = "\u2026";
  if (max_chars <= 1) return out;
  out += path.substr(starts[starts.size() - (max_chars - 1)]);
  return out;
}

// 999 gives "999ms" and 1500 gives "1.5s"; there is no larger unit, so 90000 gives "90.0s".
std::string format_duration(std::uint64_t duration_ms) {
  if (duration_ms < 1000) return std::to_string(duration_ms) + "ms";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1fs", static_cast<double>(duration_ms) / 1000.0);
  return buf;
}

namespace {

// A name that is present and not only white space, shown as stored; else the user id.
const std::string& name_or_id(const std::optional<std::string>& name, const std::string& user_id) {
  // Returns a reference to one of the arguments, so the result must not outlive them.
  if (name && !text::trim_white_space(*name).empty()) return *name;
  return user_id;
}

}  // namespace

std::string acting_user_text(const NorlActingUser& user) {
  // The long form needs both the kind and a user acted for; otherwise the email is shown.
  if (user.kind && *user.kind == "agent_service_account" && user.on_behalf_of) {
    return name_or_id(user.name, user.user_id) + " (agent service account) for " +
           name_or_id(user.on_behalf_of->name, user.on_behalf_of->user_id);
  }
  return user.email.empty() ? "(none)" : user.email;
}

std::string params_text(const std::optional<nlohmann::json>& params) {
  if (!params) return "(none)";
  try {
    // The replace handler substitutes invalid UTF-8, on which dump would otherwise throw.
    return params->dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return params->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

std::optional<std::string> picked_path_to_input_value(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  // A native path is raw bytes and need not be valid UTF-8.
  return utf8::lossy(path->native());
}

std::string_view status_label(ConnectionStatus status) {
  switch (status) {
    case ConnectionStatus::Connecting: return "Connecting\u2026";
    case ConnectionStatus::Online: return "Online";
    // Offline shares the final return with any value outside the enumerators. Having no default
    // lets compilers warn when a new enumerator is not handled.
    case ConnectionStatus::Offline: break;
  }
  return "Offline";
}

std::string_view status_dot_class(ConnectionStatus status) {
  switch (status) {
    case ConnectionStatus::Connecting:
      return "inline-block w-2.5 h-2.5 rounded-full bg-orange-500 dark:bg-orange-500 mr-2";
    case ConnectionStatus::Online: return "inline-block w-2.5 h-2.5 rounded-full bg-green-500 dark:bg-green-500 mr-2";
    case ConnectionStatus::Offline: break;
  }
  return "inline-block w-2.5 h-2.5 rounded-full bg-gray-400 dark:bg-gray-600 mr-2";
}

}  // namespace riruza::ui
