#pragma once
// The audit trail of served requests: recent entries in memory, the whole trail in a JSON Lines file.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/records.hpp"

namespace riruza {

struct ActivityOutcome {
  bool success = true;
  std::int32_t code = 0;  // when not success
  std::string message;

  static ActivityOutcome ok() { return {}; }
  static ActivityOutcome error(std::int32_t code, std::string message) { return {false, code, std::move(message)}; }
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

// Entries are shared immutably: a snapshot copies pointers, not entries.
using ActivityEntries = std::vector<std::shared_ptr<const ActivityLogEntry>>;

class ActivityLog {
 public:
  static constexpr std::size_t kCapacity = 500;

  // Restores the most recent entries from the file when there is one.
  explicit ActivityLog(std::optional<std::filesystem::path> path);

  void record(ActivityLogEntry entry);
  ActivityEntries snapshot() const;
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  std::optional<std::filesystem::path> path_;
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<const ActivityLogEntry>> entries_;
};

}  // namespace riruza
