#pragma once
// The task that serves one hub request: it reads the request and its envelope, works on private
// copies of the grant table and the device policy, routes the request, records its outcome in the
// activity log and queues the reply on the session's outgoing queue.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "access/activity_log.hpp"
#include "access/allowlist.hpp"
#include "wire/device_policy.hpp"
#include "dispatch/method.hpp"
#include "dispatch/serving_state.hpp"
#include "wire/records.hpp"
#include "util/sync.hpp"
#include "util/time.hpp"

namespace riruza {

// A sender of the session's outgoing queue: one compact JSON text per WebSocket text frame.
using ReplySender = Queue<std::string>::Sender;

// The members of a hub request as the task reads them; anything missing or of the wrong type
// takes its default, so every message can be answered.
struct InboundRequest {
  std::string method;                                       // "" unless a string
  nlohmann::json id;                                        // null when absent
  nlohmann::json params = nlohmann::json::object();         // {} when absent; a null stays null
  nlohmann::json envelope = nlohmann::json::object();       // {} when absent
  std::string ds_connection_id;                             // envelope.dsConnectionId when a string
  NorlActingUser acting_user = default_acting_user();       // envelope.actingUser when readable
};

InboundRequest read_inbound_request(const nlohmann::json& message);
// The same, taking the members over from a message that is no longer needed.
InboundRequest read_inbound_request(nlohmann::json&& message);

// The reply as one compact text: "envelope", "error" or "result", "id" and "jsonrpc" in ascending
// key order, the request's envelope and id echoed unchanged.
std::string reply_text(const nlohmann::json& envelope, const nlohmann::json& id, const DispatchResult& outcome);

// The activity entry's target path: params."path" when it is a string; without a "path" member,
// params."sourcePath" when that is a string; otherwise none.
std::optional<std::string> extract_target_path(const nlohmann::json& params);

// The params as the activity log keeps them: a copy, except for fs.edit, whose operations are
// summarised as {"editTypes", "operationCount", "path"}.
nlohmann::json build_logged_params(std::string_view method, const nlohmann::json& params);

// Records one served request, its line written by `appender` (Appender::Caller: through the turn
// given back); without an activity log nothing happens. `error` absent is success.
ActivityLog::AppendTurn log_outcome(ActivityLog* activity_log, ActivityLog::Appender appender,
                                    std::string method, std::string ds_connection_id,
                                    std::optional<std::string> target_path, const DispatchError* error,
                                    NorlActingUser acting_user, timefmt::Nanos started, std::uint64_t duration_ms,
                                    std::optional<nlohmann::json> params);

// Whole milliseconds, truncated.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since);

// How a request's outcome is found once its clock runs: the router for a data-source request, the
// browse for a connection-scoped one. Called once, while answer_request awaits it.
using RouteStep = std::function<asio::awaitable<DispatchResult>(const InboundRequest&)>;

// The one way from a request's members to its queued reply, whatever kind of request it is: the
// target path and the logged params noted, the clocks started, `route` awaited (the duration ends
// when the outcome is known), the outcome recorded under `logged_id` (its line written by
// `appender`; Appender::Caller writes it once the reply is queued), the snapshot republished and the
// reply queued (a closed queue drops it). Gives the size of the reply.
asio::awaitable<std::size_t> answer_request(const ServingState& serving, const ReplySender& sender,
                                            const InboundRequest& request, std::string logged_id,
                                            const RouteStep& route, ActivityLog::Appender appender);

// The body of one request task, spawned detached by the session for every message it does not
// handle itself; `message` is none for text that was not JSON (no reply, no entry). Blocking file
// work runs on `pool`, the runtime's pool for blocking work. The reply is queued when the task
// ends, in the order tasks finish; a closed queue drops it silently, the entry being recorded anyway.
asio::awaitable<void> handle_datasource_request(asio::thread_pool& pool, ServingState serving, ReplySender sender,
                                                std::optional<nlohmann::json> message);

// Whether a request of `method` does nothing before its last file call that it would have to undo:
// such a request may first be tried under NoWait, and started again from the beginning elsewhere
// should it come to wait.
bool answers_without_waiting(std::string_view method);

}  // namespace riruza
