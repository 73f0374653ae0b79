#pragma once
// Requests about the device as a whole rather than a granted data source: "device.browse", which
// lists the folders the device policy allows. Held against the policy alone, never the grant table.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "access/device_policy.hpp"
#include "core/app_state.hpp"
#include "protocol/dispatch.hpp"
#include "protocol/request_task.hpp"

namespace riruza {

// The data-source id under which connection-scoped requests enter the activity log.
inline constexpr std::string_view kConnectionScopedId = "connection-scoped";

// Without "rootPath": the policy's roots. With it: the entries of "rootPath" (or of "path" below
// it), after checking that both lie under the policy root that holds "rootPath", judged on their
// canonical forms; item paths are written under the "rootPath" text as sent.
DispatchResult device_browse(const DevicePolicy& policy, const nlohmann::json& params);

// Serves one "device.browse" message for the session, which awaits it before reading on: the
// browse runs on the caller's task, the outcome is recorded under "connection-scoped", the
// snapshot republished and the reply queued (a closed queue is ignored). Any other method is
// answered {"Unknown method: {}", -32050}.
asio::awaitable<void> handle_connection_scoped_message(SharedState shared, nlohmann::json message,
                                                       ReplySender sender);

}  // namespace riruza
