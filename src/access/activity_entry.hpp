#pragma once
// What one served request leaves in the activity log, and the bound on the texts it keeps: the
// history and the file both hold entries of this shape.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "wire/records.hpp"

namespace riruza {

struct ActivityOutcome {
  bool success = true;
  std::int32_t code = 0;  // when not success
  std::string message;

  static ActivityOutcome ok() { return {}; }
  static ActivityOutcome error(std::int32_t code, std::string message) { return {false, code, std::move(message)}; }
  bool operator==(const ActivityOutcome&) const = default;
};

struct ActivityLogEntry {
  std::string timestamp;
  std::string method;
  std::string ds_connection_id;
  std::optional<std::string> target_path;
  ActivityOutcome outcome;
  NorlActingUser acting_user;
  std::uint64_t duration_ms = 0;
  std::optional<nlohmann::json> params;
};

NorlActingUser default_acting_user();

// A text longer than this (in bytes) is kept as omitted_marker(its size) instead: params of large
// writes would otherwise pin hundreds of megabytes in the history and freeze the window's view.
inline constexpr std::size_t kMaxLoggedTextBytes = 64 * 1024;
// "<omitted: N bytes>"
std::string omitted_marker(std::size_t bytes);
// Params that would cost more than this in the history even with their long texts shortened (each
// value counted at its own size, texts and member names at their length) are kept as
// omitted_marker(their compact written size) instead: a frame of millions of small values would
// otherwise stay in memory whole.
inline constexpr std::size_t kMaxLoggedParamsBytes = 4 * kMaxLoggedTextBytes;
// Replaces every over-long text of the entry (in params: values and member names) by its marker,
// and params too large even so by theirs.
void shrink_long_texts(ActivityLogEntry& entry);
// The params as the history keeps them, as shrink_long_texts leaves them; what is not kept is not copied.
nlohmann::json params_to_keep(const nlohmann::json& params);

}  // namespace riruza
