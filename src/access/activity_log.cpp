#include "access/activity_log.hpp"

namespace riruza {

NorlActingUser default_acting_user() { return NorlActingUser{"unknown", "", std::nullopt, std::nullopt, std::nullopt}; }

ActivityLog::ActivityLog(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}

void ActivityLog::record(ActivityLogEntry entry) {
  auto shared = std::make_shared<const ActivityLogEntry>(std::move(entry));
  std::lock_guard lock(mutex_);
  if (entries_.size() >= kCapacity) entries_.pop_front();
  entries_.push_back(std::move(shared));
}

ActivityEntries ActivityLog::snapshot() const {
  std::lock_guard lock(mutex_);
  return ActivityEntries(entries_.begin(), entries_.end());
}

}  // namespace riruza
