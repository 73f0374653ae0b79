#include "access/activity_log.hpp"

#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "access/activity_append.hpp"
#include "access/activity_restore.hpp"
#include "util/log.hpp"

namespace riruza {

namespace {

namespace target = log::target;

void append_or_warn(const std::filesystem::path& path, const ActivityLogEntry& entry) {
  try {
    if (auto appended = append_jsonl(path, entry); !appended) {
      log::warn(target::kActivityLog, "Failed to append activity log entry to disk",
                {log::display("error", appended.error())});
    }
  } catch (const std::exception& e) {
    log::warn(target::kActivityLog, "Activity log append task panicked/was cancelled", {log::display("error", e.what())});
  } catch (...) {
    log::warn(target::kActivityLog, "Activity log append task panicked/was cancelled",
              {log::display("error", "unknown exception")});
  }
}

}  // namespace

// The entries recorded and not yet written, in recording order, and whether a writer has its turn:
// one writer at a time keeps the file in recording order. Jobs handed to the runner share it, so
// that they may outlive the log.
struct ActivityLog::Pending {
  using Batch = std::vector<std::shared_ptr<const ActivityLogEntry>>;

  explicit Pending(std::filesystem::path file) : path(std::move(file)) {}

  // Everything pending; nothing left ends the writer's turn.
  Batch take() {
    Batch batch;
    std::lock_guard lock(mutex);
    batch.swap(entries);
    if (batch.empty()) appending = false;
    return batch;
  }

  void write(const Batch& batch) const {
    for (const auto& entry : batch) append_or_warn(path, *entry);
  }

  void write_until_none_left() {
    for (Batch batch = take(); !batch.empty(); batch = take()) write(batch);
  }

  // True when nothing is left, the turn then ended; otherwise the turn is still the caller's.
  bool end_turn_if_idle() {
    std::lock_guard lock(mutex);
    if (entries.empty()) appending = false;
    return !appending;
  }

  void give_up_turn() {
    std::lock_guard lock(mutex);
    appending = false;
  }

  const std::filesystem::path path;
  std::mutex mutex;
  Batch entries;
  bool appending = false;
};

struct ActivityLog::Worker {
  // One thread: appends reach the file in the order they were handed over. A job must never wait
  // for a later append (it runs only after this one).
  boost::asio::thread_pool pool{1};
};

ActivityLog::AppendRunner ActivityLog::inline_appends() {
  return [](Job job) { job(); };
}

ActivityLog::ActivityLog(std::optional<std::filesystem::path> path, AppendRunner runner)
    : path_(std::move(path)), runner_(std::move(runner)) {
  if (path_) pending_ = std::make_shared<Pending>(*path_);
  if (!runner_) {
    worker_ = std::make_unique<Worker>();
    runner_ = [pool = &worker_->pool](Job job) { boost::asio::post(*pool, std::move(job)); };
  }
  if (!path_) {
    log::info(target::kActivityLog, "No activity log file path configured; starting with empty in-memory log");
    return;
  }
  for (auto& entry : restore_activity_entries(*path_, kCapacity)) {
    shrink_long_texts(entry);
    entries_.push_back(std::make_shared<const ActivityLogEntry>(std::move(entry)));
  }
}

ActivityLog::~ActivityLog() {
  if (worker_) worker_->pool.join();
}

ActivityLog::AppendTurn& ActivityLog::AppendTurn::operator=(AppendTurn&& other) noexcept {
  if (this != &other) {
    write();
    log_ = std::exchange(other.log_, nullptr);
  }
  return *this;
}

void ActivityLog::AppendTurn::write() {
  ActivityLog* log = std::exchange(log_, nullptr);
  if (!log) return;
  log->pending_->write(log->pending_->take());
  // What was recorded meanwhile goes to the runner: a request waits for no stream of other lines.
  if (!log->pending_->end_turn_if_idle()) log->hand_to_runner();
}

void ActivityLog::AppendTurn::hand_over() {
  if (ActivityLog* log = std::exchange(log_, nullptr)) log->hand_to_runner();
}

ActivityLog::AppendTurn ActivityLog::record(ActivityLogEntry entry, Appender appender) {
  shrink_long_texts(entry);
  auto shared = std::make_shared<const ActivityLogEntry>(std::move(entry));
  {
    // Queued under the history's lock: the file gets the entries in the history's order.
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kCapacity) entries_.pop_front();
    entries_.push_back(shared);
    if (!pending_) return {};
    std::lock_guard queue_lock(pending_->mutex);
    pending_->entries.push_back(std::move(shared));
    if (pending_->appending) return {};  // the writer whose turn it is writes this one too
    pending_->appending = true;
  }
  if (appender == Appender::Caller) return AppendTurn(this);
  hand_to_runner();
  return {};
}

void ActivityLog::hand_to_runner() {
  // A job dropped unrun (a runner whose pool stopped) gives the turn back, so that the next record
  // writes again instead of queueing for good.
  struct Handed {
    std::shared_ptr<Pending> pending;
    bool ran = false;
    ~Handed() {
      if (!ran) pending->give_up_turn();
    }
  };
  auto handed = std::make_shared<Handed>(pending_);
  try {
    runner_([handed] {
      handed->ran = true;
      handed->pending->write_until_none_left();
    });
  } catch (const std::exception& e) {
    log::warn(target::kActivityLog, "Activity log append task panicked/was cancelled", {log::display("error", e.what())});
  }
}

ActivityEntries ActivityLog::snapshot() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

}  // namespace riruza
