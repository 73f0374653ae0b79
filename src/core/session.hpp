#pragma once
// One session: the life of one open WebSocket connection to the hub. It announces the device
// policy, sends heartbeats, is the only writer to the socket, and sorts every inbound message.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "wire/device_policy.hpp"
#include "core/app_state.hpp"
#include "core/hub_socket.hpp"
#include "dispatch/serving_state.hpp"
#include "util/sync.hpp"

namespace riruza {

// Text frames for the hub; each session has its own, and the session is its only reader.
using OutgoingQueue = Queue<std::string>;
using OutgoingSender = OutgoingQueue::Sender;

// The handlers a session hands requests to, filled by whoever assembles the agent (tests put their
// own to watch or stall what the session routes). Both are required. Blocking work goes to the pool
// they are given, the runtime's pool for blocking work.
struct SessionHooks {
  // "device.browse": awaited inside the session loop; queues its own reply. Its folder read runs on
  // the executor it is given: where request tasks run, or the blocking pool when that is the
  // session's own executor.
  std::function<boost::asio::awaitable<void>(boost::asio::any_io_executor, ServingState, nlohmann::json,
                                             OutgoingSender)>
      connection_scoped;
  // Every other request (or text that was not JSON): spawned and never awaited.
  std::function<boost::asio::awaitable<void>(boost::asio::thread_pool&, ServingState, OutgoingSender,
                                             std::optional<nlohmann::json>)>
      datasource_request;
  // Whether a request of this method may first be tried on the session's own thread under NoWait
  // (see util/no_wait.hpp), with `datasource_request`; empty: never.
  std::function<bool(std::string_view method)> answers_without_waiting;
};

struct SessionOptions {
  std::chrono::milliseconds heartbeat_period{30000};
  SessionHooks hooks;
  // Where request tasks run; empty: the session's own executor.
  boost::asio::any_io_executor request_executor;
  // The runtime's pool for blocking work (grant pushes; request tasks and browses when request tasks
  // run on the session's executor); none: a small pool of the process.
  boost::asio::thread_pool* blocking_pool = nullptr;
  // The hub connection whose grants this session may use and replace (SharedState::grants_owner).
  std::uint64_t grants_owner = 0;
};

// Runs the session to its end: true when the hub superseded this agent ("agent.replaced"), false
// for every other end. Must run on the executor the socket was opened on (a strand).
boost::asio::awaitable<bool> run_session(HubSocket& socket, SharedState shared, SessionOptions options = {});

// Applies one "norl.grantsSync" push: the whole grant table is replaced, or nothing changes. A push
// whose hub connection a newer Connect has superseded (`grants_owner`) changes nothing either.
void handle_grants_sync_notification(const nlohmann::json& message, const SharedState& shared,
                                     std::uint64_t grants_owner);

// A JSON-RPC request of the agent's own, compact, with a fresh id.
std::string agent_request_text(std::string_view method, nlohmann::json params);
std::string device_policy_request_text(const DevicePolicy& policy);

// The notice written when the hub says a newer agent connection replaced this one.
void handle_agent_replaced(std::string_view reason, std::string_view replaced_at);

// A random version-4 UUID, lower-case, hyphenated.
std::string new_request_id();

}  // namespace riruza
