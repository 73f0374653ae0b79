#pragma once
// The small text rules of the page: ports typed as text, command lists, times, durations, paths,
// users and statuses as the window shows them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "wire/records.hpp"

namespace riruza::ui {

// An optional "+" and one or more decimal digits (leading zeros allowed) worth at most 65535;
// nothing else, not even a blank, converts.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

// Pieces between "," and line feeds, trimmed of Unicode white space, empty ones dropped.
std::vector<std::string> parse_command_list(std::string_view text);
std::string join(const std::vector<std::string>& items, std::string_view separator);

// An RFC 3339 time in the local time zone as "%Y-%m-%d %H:%M:%S"; other text unchanged.
std::string format_datetime_short(const std::string& text);

// At most `max_chars` characters: a longer path keeps its end behind "…".
std::string truncate_path_display(std::string_view path, std::size_t max_chars);

// "999ms" below a second, else seconds with one decimal: "1.2s".
std::string format_duration(std::uint64_t duration_ms);

// Who a request was served for, as the activity details show it.
std::string acting_user_text(const NorlActingUser& user);

// Params as pretty JSON, "(none)" when absent.
std::string params_text(const std::optional<nlohmann::json>& params);

// The chosen folder as the root-path input shows it.
std::optional<std::string> picked_path_to_input_value(const std::optional<std::filesystem::path>& path);

std::string_view status_label(ConnectionStatus status);
std::string_view status_dot_class(ConnectionStatus status);

}  // namespace riruza::ui
