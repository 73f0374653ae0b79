#pragma once
// The audit trail of served requests: recent entries in memory, the whole trail in a JSON Lines file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "wire/records.hpp"
#include "util/json_strict.hpp"
#include "util/result.hpp"
#include "util/shared_run.hpp"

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

// Entries are shared immutably: a snapshot shares blocks of pointers, it copies no entry.
using ActivityEntries = SharedRun<const ActivityLogEntry>;

// A text longer than this (in bytes) is kept as omitted_marker(its size) instead: params of large
// writes would otherwise pin hundreds of megabytes in the history and freeze the window's view.
inline constexpr std::size_t kMaxLoggedTextBytes = 64 * 1024;
// "<omitted: N bytes>"
std::string omitted_marker(std::size_t bytes);
// Replaces every over-long text of the entry (in params: values and member names) by its marker.
void shrink_long_texts(ActivityLogEntry& entry);

// The entry's line in the file, "\n" included: members in declaration order, params with their
// object members in ascending key order, invalid UTF-8 replaced.
std::string activity_line(const ActivityLogEntry& entry);
// Reads one trimmed line (object or array form); the acting user is read leniently.
json::Read<ActivityLogEntry> parse_activity_line(std::string_view line);
// A valid acting user, or the default one for anything else.
NorlActingUser deserialize_acting_user_lenient(const json::Value& value);

// "activity.jsonl" -> "activity.jsonl.1"
std::filesystem::path rotated_path(const std::filesystem::path& path);
// Appends the entry's line, first rotating a file larger than ActivityLog::kRotateBytes. The size
// test, the rotation and the write happen under one process-wide lock, so concurrent appends never
// rotate twice nor interleave their lines. A file whose last line was cut short (a crash during an
// append) gets a line break first, so that the new line stands alone. A new file is created with
// mode 0600: it holds what users wrote and who they are. A failure gives the system's error text.
Status<std::string> append_jsonl(const std::filesystem::path& path, const ActivityLogEntry& entry);

class ActivityLog {
 public:
  static constexpr std::size_t kCapacity = 500;
  static constexpr std::uint64_t kRotateBytes = 5 * 1024 * 1024;

  using Job = std::function<void()>;
  // Where file appends run, so that a recording thread never waits for the disk. Left empty, the
  // log starts one worker thread of its own; the destructor waits for queued appends.
  // inline_appends() appends on the caller's thread (tests, tools). A job holds no reference to the
  // log, so it may outlive it. The entries of a job dropped unrun, or refused, go with the next one.
  using AppendRunner = std::function<void(Job)>;
  static AppendRunner inline_appends();

  // Restores the most recent entries from the file when there is one.
  explicit ActivityLog(std::optional<std::filesystem::path> path, AppendRunner runner = {});
  ~ActivityLog();
  ActivityLog(const ActivityLog&) = delete;
  ActivityLog& operator=(const ActivityLog&) = delete;

  // Keeps the entry in the history at once and hands its line to the runner; the file gets the
  // lines in the history's order.
  void record(ActivityLogEntry entry);
  // Oldest first.
  ActivityEntries snapshot() const;
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  struct Pending;
  struct Worker;

  void restore();
  void hand_to_runner();

  std::optional<std::filesystem::path> path_;
  mutable std::mutex mutex_;
  ActivityEntries entries_;
  std::shared_ptr<Pending> pending_;  // none without a file
  std::unique_ptr<Worker> worker_;
  AppendRunner runner_;
};

}  // namespace riruza
