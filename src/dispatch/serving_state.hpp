#pragma once
// What serving requests shares with the rest of the agent: the grant table and the device policy
// (each request works on its own copies), the activity log, and how a new entry is shown.
#include <functional>
#include <memory>

#include "access/activity_log.hpp"
#include "access/allowlist.hpp"
#include "util/sync.hpp"
#include "wire/device_policy.hpp"

namespace riruza {

struct ServingState {
  std::shared_ptr<Locked<AllowList>> allow_list;
  std::shared_ptr<Locked<DevicePolicy>> device_policy;
  std::shared_ptr<ActivityLog> activity_log;  // none: nothing is recorded
  // Shows what changed after a request was recorded (the window's snapshot); empty: nothing.
  std::function<void()> publish;
};

}  // namespace riruza
