#pragma once
// What the core shares between its threads and with the window.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/activity_log.hpp"
#include "access/allowlist.hpp"
#include "wire/device_policy.hpp"
#include "core/credentials.hpp"
#include "dispatch/serving_state.hpp"
#include "util/sync.hpp"

namespace riruza {

enum class ConnectionStatus : std::uint8_t { Offline = 0, Connecting = 1, Online = 2 };

// One grant as the window shows it.
struct DatasourceStatusRow {
  std::string ds_connection_id;
  std::filesystem::path root_path;
  std::vector<std::string> allowed_commands;
  bool disabled = false;
  std::optional<std::string> disabled_reason;
  std::string workspace_name;
  std::string project_label;
  std::string display_name;
};

DatasourceStatusRow datasource_status_row(const std::string& ds_connection_id, const DatasourceEntry& entry);

// Lists are shared immutably so that readers copy pointers, not lines or entries.
struct UiSnapshot {
  std::shared_ptr<const std::vector<std::string>> log_lines = std::make_shared<const std::vector<std::string>>();
  std::shared_ptr<const std::vector<DatasourceStatusRow>> data_sources =
      std::make_shared<const std::vector<DatasourceStatusRow>>();
  std::shared_ptr<const ActivityEntries> activity = std::make_shared<const ActivityEntries>();
  // Stamp of the ring copy in log_lines; a publisher never replaces a newer copy with an older one.
  std::uint64_t log_stamp = 0;
};

// The 500 most recent log lines, oldest first; never an empty line.
struct LogRing {
  static constexpr std::size_t kCapacity = 500;
  std::mutex mutex;
  std::deque<std::string> lines;
  std::uint64_t stamp = 0;  // bumped by every change

  // A copy of the lines, oldest first, with the stamp of that copy.
  std::pair<std::shared_ptr<const std::vector<std::string>>, std::uint64_t> copy();

 private:
  std::shared_ptr<const std::vector<std::string>> copied;  // the last copy, made at copied_stamp
  std::uint64_t copied_stamp = 0;
};

std::shared_ptr<LogRing> new_log_buffer();

using UiSender = Watch<UiSnapshot>;

// Log lines reach standard output through one writer thread, never waiting on the caller's: waits
// until what was written so far is out, at most `timeout`; false when it was not.
bool flush_standard_output(std::chrono::milliseconds timeout);

// The process-wide log sink writes every formatted event through this.
class RingBufferWriter {
 public:
  RingBufferWriter(std::shared_ptr<LogRing> ring, UiSender sender);
  void set_ui_sender(UiSender sender);
  void write_all(std::string_view bytes) const;

 private:
  struct Slot {
    std::mutex mutex;
    UiSender sender;
  };
  std::shared_ptr<LogRing> ring_;
  std::shared_ptr<Slot> slot_;
};

// Handles shared by every thread; copies reach the same objects.
struct SharedState {
  Watch<ConnectionStatus> connection_status{ConnectionStatus::Offline};
  Watch<UiSnapshot> ui_snapshot{UiSnapshot{}};
  std::shared_ptr<LogRing> log_buffer;
  std::shared_ptr<Locked<AllowList>> allow_list;
  std::shared_ptr<Locked<std::optional<std::string>>> connection_id;
  std::shared_ptr<Locked<std::unique_ptr<CredentialStore>>> credential_store;
  std::shared_ptr<Locked<DevicePolicy>> device_policy;
  std::shared_ptr<ActivityLog> activity_log;
  std::shared_ptr<Notify> device_policy_changed;
  std::shared_ptr<std::mutex> publish_mutex;  // serialises whole-snapshot publications
  // Whose grants the table holds: grants belong to the hub that pushed them, and each Connect to
  // another hub is a new owner, numbered upwards by the command loop. Changed only under the grant
  // table's lock, and only upwards.
  std::shared_ptr<std::atomic<std::uint64_t>> grants_owner;

  static SharedState create(std::shared_ptr<LogRing> log_buffer, AllowList allow_list, DevicePolicy policy,
                            std::optional<std::filesystem::path> activity_log_path,
                            std::unique_ptr<CredentialStore> store = nullptr);

  void publish_ui_snapshot() const;
  // The same for a change of the activity history alone (every served request): the data sources
  // and log lines are left as last published.
  void publish_activity() const;
  void publish_status(ConnectionStatus status) const { connection_status.send(status); }
  DevicePolicy snapshot_device_policy() const { return device_policy->get(); }
  // What serving requests needs of this state; new activity entries are shown by a publication.
  ServingState serving() const;

  // Makes the grant table `owner`'s: a table held for an older owner is emptied. True when that
  // emptied it; false, changing nothing, when it already was `owner`'s or a newer owner's.
  bool adopt_grants(std::uint64_t owner) const;
  // Runs `change` on the grant table under its lock when it is (or, emptied, becomes) `owner`'s;
  // false, without running it, when a newer owner holds the table.
  template <class F>
  bool change_grants_of(std::uint64_t owner, F&& change) const {
    return allow_list->with([&](AllowList& table) {
      if (grants_owner->load() > owner) return false;
      if (grants_owner->load() < owner) {
        table = AllowList{};
        grants_owner->store(owner);
      }
      change(table);
      return true;
    });
  }
};

}  // namespace riruza
