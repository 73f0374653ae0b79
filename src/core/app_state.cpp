/*
 * Moves log lines, grants and activity history from the threads that change them into the snapshot
 * the window reads. A log write goes to standard output, then into the ring, then into the
 * snapshot; a full publication gathers all three lists afresh. Full and activity publications take
 * turns under publish_mutex, while log writes skip it and rely on the ring's stamp, so newer lines
 * win whichever publisher comes last. Readers are woken after publish_mutex is released.
 */
#include "core/app_state.hpp"

#include <cerrno>
#include <unistd.h>

#include "util/background_writer.hpp"
#include "util/fd.hpp"
#include "util/utf8.hpp"

namespace riruza {

// The project label falls back from name to id to a fixed text. The test is for presence, not
// content: a name that is present but empty is shown empty, even when there is an id.
DatasourceStatusRow datasource_status_row(const std::string& id, const DatasourceEntry& entry) {
  std::string project = entry.project_name ? *entry.project_name
                        : entry.project_id ? *entry.project_id
                                           : std::string("(unknown project)");
  return DatasourceStatusRow{id,
                             entry.root_path,
                             entry.allowed_commands,
                             entry.disabled,
                             entry.disabled_reason,
                             entry.workspace_name,
                             std::move(project),
                             entry.display_name(id)};
}

std::pair<std::shared_ptr<const std::vector<std::string>>, std::uint64_t> LogRing::copy() {
  std::lock_guard lock(mutex);
  // Every served request publishes; between log lines they all share one copy.
  if (!copied || copied_stamp != stamp) {
    copied = std::make_shared<const std::vector<std::string>>(lines.begin(), lines.end());
    copied_stamp = stamp;
  }
  return {copied, stamp};
}

std::shared_ptr<LogRing> new_log_buffer() { return std::make_shared<LogRing>(); }

RingBufferWriter::RingBufferWriter(std::shared_ptr<LogRing> ring, UiSender sender)
    : ring_(std::move(ring)), slot_(std::make_shared<Slot>()) {
  slot_->sender = std::move(sender);
}

// Copies of a writer share one slot, so this redirects them all. A write that has already taken
// the old sender still publishes there.
void RingBufferWriter::set_ui_sender(UiSender sender) {
  std::lock_guard lock(slot_->mutex);
  slot_->sender = std::move(sender);
}

namespace {

// Standard output may be a pipe nobody reads: a thread that must never wait (the session's) may
// log. The ring gets every line whatever becomes of standard output.
BackgroundWriter& standard_output() {
  static auto* writer = new BackgroundWriter(STDOUT_FILENO, 4 * 1024 * 1024, "riruza-stdout");  // never destroyed
  return *writer;
}

void print_stdout(std::string_view bytes) { standard_output().write(bytes); }

void publish_log_lines(UiSender& sender, std::shared_ptr<const std::vector<std::string>> lines,
                       std::uint64_t stamp) {
  sender.modify([&](UiSnapshot& snap) {
    // Two writers can get here out of order: with 8 already published, a late 7 is dropped. Equal
    // stamps mean the same ring content.
    if (stamp >= snap.log_stamp) {
      snap.log_lines = std::move(lines);
      snap.log_stamp = stamp;
    }
  });
}

}  // namespace

bool flush_standard_output(std::chrono::milliseconds timeout) { return standard_output().flush(timeout); }

void RingBufferWriter::write_all(std::string_view bytes) const {
  if (bytes.empty()) return;
  bool valid = utf8::is_valid(bytes);
  print_stdout(valid ? bytes : std::string_view(utf8::lossy(bytes)));
  // Text that needed repair ends here: it went to standard output, but the ring and the snapshot
  // stay as they were.
  if (!valid) return;

  std::shared_ptr<const std::vector<std::string>> copy;
  std::uint64_t stamp;
  {
    std::lock_guard lock(ring_->mutex);
    std::size_t start = 0;
    // "a\r\n\nb" gives a, an empty piece that is skipped, and b. After a final newline start
    // equals the size, so one more round finds an empty piece and stops. A '\r' is stripped only
    // before a newline.
    while (start <= bytes.size()) {
      std::size_t nl = bytes.find('\n', start);
      std::size_t end = nl == std::string_view::npos ? bytes.size() : nl;
      std::string_view line = bytes.substr(start, end - start);
      if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty()) {
        if (ring_->lines.size() >= LogRing::kCapacity) ring_->lines.pop_front();
        ring_->lines.emplace_back(line);
      }
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    ++ring_->stamp;
    // Copied under the same lock as the bump, so that lines and stamp belong together; publishing
    // waits until this lock is released.
    copy = std::make_shared<const std::vector<std::string>>(ring_->lines.begin(), ring_->lines.end());
    stamp = ring_->stamp;
  }
  // Readers are woken outside the slot's lock, so that a woken reader may log.
  UiSender sender = [&] {
    std::lock_guard lock(slot_->mutex);
    return slot_->sender;
  }();
  publish_log_lines(sender, std::move(copy), stamp);
}

SharedState SharedState::create(std::shared_ptr<LogRing> log_buffer, AllowList allow_list, DevicePolicy policy,
                                std::optional<std::filesystem::path> activity_log_path,
                                std::unique_ptr<CredentialStore> store) {
  SharedState s;
  s.log_buffer = std::move(log_buffer);
  s.allow_list = std::make_shared<Locked<AllowList>>(std::move(allow_list));
  s.connection_id = std::make_shared<Locked<std::optional<std::string>>>();
  if (!store) store = std::make_unique<KeyringCredentialStore>();
  s.credential_store = std::make_shared<Locked<std::unique_ptr<CredentialStore>>>(std::move(store));
  s.device_policy = std::make_shared<Locked<DevicePolicy>>(std::move(policy));
  s.activity_log = std::make_shared<ActivityLog>(std::move(activity_log_path));
  s.device_policy_changed = std::make_shared<Notify>();
  s.publish_mutex = std::make_shared<std::mutex>();
  // The command loop also counts owners from 0, so the table passed in counts as the first hub's
  // and stays until an owner of 1 or more takes over.
  s.grants_owner = std::make_shared<std::atomic<std::uint64_t>>(0);
  return s;
}

bool SharedState::adopt_grants(std::uint64_t owner) const {
  if (grants_owner->load() >= owner) return false;  // it only grows: seen without the lock
  return allow_list->with([&](AllowList& table) {
    // Checked again because another thread may have adopted in between: if two callers bring 1,
    // the second finds 1 here and leaves alone any grants added since the first.
    if (grants_owner->load() >= owner) return false;
    table = AllowList{};
    grants_owner->store(owner);
    return true;
  });
}

// Must not be called with the grant table's lock held: this takes publish_mutex first and the
// table's lock inside it, and the opposite order could deadlock.
void SharedState::publish_ui_snapshot() const {
  {
    // Serialised so that a publisher that read the grant table or the history earlier cannot
    // replace a newer snapshot; the log lines carry their own stamp because the log writer
    // publishes them without this lock.
    std::lock_guard serial(*publish_mutex);
    auto ring_copy = log_buffer->copy();  // no structured binding: the lambda below captures them
    auto lines = std::move(ring_copy.first);
    auto stamp = ring_copy.second;
    auto rows = allow_list->with([](const AllowList& list) {
      auto out = std::make_shared<std::vector<DatasourceStatusRow>>();
      out->reserve(list.entries.size());
      for (const auto& [id, entry] : list.entries) out->push_back(datasource_status_row(id, entry));
      return out;
    });
    auto activity = std::make_shared<const ActivityEntries>(activity_log->snapshot());
    ui_snapshot.modify_quietly([&](UiSnapshot& snap) {
      // A log write may have published since the ring was copied above; its lines then stay, while
      // grants and history are still replaced.
      if (stamp >= snap.log_stamp) {
        snap.log_lines = std::move(lines);
        snap.log_stamp = stamp;
      }
      snap.data_sources = std::move(rows);
      snap.activity = std::move(activity);
    });
  }
  ui_snapshot.wake();
}

void SharedState::publish_activity() const {
  {
    std::lock_guard serial(*publish_mutex);
    auto activity = std::make_shared<const ActivityEntries>(activity_log->snapshot());
    ui_snapshot.modify_quietly([&](UiSnapshot& snap) { snap.activity = std::move(activity); });
  }
  ui_snapshot.wake();
}

ServingState SharedState::serving() const {
  // The callback holds its own copy of the state, so the shared objects live at least as long as
  // the callback.
  return ServingState{allow_list, device_policy, activity_log, [state = *this] { state.publish_activity(); }};
}

}  // namespace riruza
