#pragma once
// Requests about the device as a whole rather than a granted data source: "device.browse", which
// lists the folders the device policy allows. Held against the policy alone, never the grant table.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <nlohmann/json.hpp>

#include "wire/device_policy.hpp"
#include "dispatch/dispatch_value.hpp"
#include "dispatch/serving_state.hpp"
#include "dispatch/request_task.hpp"

namespace riruza {

// The data-source id under which connection-scoped requests enter the activity log.
inline constexpr std::string_view kConnectionScopedId = "connection-scoped";

// Without "rootPath": the policy's roots. With it: the entries of "rootPath" (or of "path" below
// it), after checking that both lie under the policy root that holds "rootPath", judged on their
// canonical forms; item paths are written under the "rootPath" text as sent.
DispatchResult device_browse(const DevicePolicy& policy, const nlohmann::json& params);

// Serves one "device.browse" message for the session, which awaits it before reading on: the browse,
// the outcome recorded under "connection-scoped", the snapshot republished and the reply queued (a
// closed queue is ignored); any other method is answered {"Unknown method: {}", -32050}. Served as
// a task of its own on `executor`, which must be free to block: a slow folder (a hung mount) then
// holds up only this session. An abort of the session ends the wait at once; the task still
// records its outcome, and its reply then finds the queue closed.
asio::awaitable<void> handle_connection_scoped_message(asio::any_io_executor executor, ServingState serving,
                                                       nlohmann::json message, ReplySender sender);

// Runs on the thread that reads a browsed folder, just before it reads: tests stall a browse there.
// Empty: none.
void set_browse_read_hook(std::function<void()> hook);

}  // namespace riruza
