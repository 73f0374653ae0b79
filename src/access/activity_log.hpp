#pragma once
// The audit trail of served requests: the recent entries in memory for the window, every entry
// queued to be appended to the JSON Lines file, in recording order, by whoever has the turn.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "access/activity_entry.hpp"
#include "access/activity_rotation.hpp"
#include "util/shared_run.hpp"

namespace riruza {

// Entries are shared immutably: a snapshot shares blocks of pointers, it copies no entry.
using ActivityEntries = SharedRun<const ActivityLogEntry>;

class ActivityLog {
 public:
  static constexpr std::size_t kCapacity = 500;
  static constexpr std::uint64_t kRotateBytes = kActivityRotateBytes;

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

  void hand_to_runner();

  std::optional<std::filesystem::path> path_;
  mutable std::mutex mutex_;
  ActivityEntries entries_;
  std::shared_ptr<Pending> pending_;  // none without a file
  std::unique_ptr<Worker> worker_;
  AppendRunner runner_;
};

}  // namespace riruza
