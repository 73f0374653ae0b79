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
  // Where file appends run when the recording thread must not wait for them. Left empty, the log
  // starts one worker thread of its own; the destructor waits for queued appends. inline_appends()
  // appends on the caller's thread (tests, tools); the runtime may pass a poster to its pool for
  // blocking work. A job holds no reference to the log, so it may outlive it. The entries of a job
  // dropped unrun, or refused, go with the next append.
  using AppendRunner = std::function<void(Job)>;
  static AppendRunner inline_appends();

  // Who writes a recorded entry to the file. Either way the file gets the entries in recording order.
  enum class Appender : unsigned char {
    // The runner: for a thread that must never wait for the disk (an event loop, a task its
    // session awaits before reading on).
    Runner,
    // The recording thread itself, which may block, through the turn record() gives it when no
    // append is under way; otherwise the append under way writes the entry too.
    Caller,
  };

  // A recorder's turn to write the pending lines: they are written at write() or when the turn
  // goes, whichever comes first, and what is recorded meanwhile is handed to the runner. Empty
  // when there is nothing for the recorder to write. It must not outlive the log.
  class AppendTurn {
   public:
    AppendTurn() = default;
    AppendTurn(AppendTurn&& other) noexcept : log_(std::exchange(other.log_, nullptr)) {}
    AppendTurn& operator=(AppendTurn&& other) noexcept;
    ~AppendTurn() { write(); }
    void write();
    // Gives the turn to the runner instead: for a recorder that must not wait for the disk.
    void hand_over();
    // Whether the recorder has the turn: while it holds it, the entries recorded meanwhile wait for it.
    explicit operator bool() const { return log_ != nullptr; }

   private:
    friend class ActivityLog;
    explicit AppendTurn(ActivityLog* log) : log_(log) {}
    ActivityLog* log_ = nullptr;
  };

  // Restores the most recent entries from the file when there is one.
  explicit ActivityLog(std::optional<std::filesystem::path> path, AppendRunner runner = {});
  ~ActivityLog();
  ActivityLog(const ActivityLog&) = delete;
  ActivityLog& operator=(const ActivityLog&) = delete;

  // Keeps the entry in the history at once and has `appender` write it to the file. A turn let go
  // at once (the result ignored) writes the line before the statement ends.
  AppendTurn record(ActivityLogEntry entry, Appender appender = Appender::Runner);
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
