#pragma once
// The single consumer of the command channel: starts and stops the hub connection, keeps the
// active hub configuration and applies device-policy changes, one command at a time.
#include <boost/asio/io_context.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "core/agent_command.hpp"
#include "core/app_state.hpp"
#include "core/config.hpp"
#include "core/connection.hpp"
#include "core/runtime.hpp"

namespace riruza {

// ws[s]://hostname:port/api/v1/ws/norl
std::string hub_ws_url(const HubConfig& config);
// http[s]://hostname:port/api/v1/norl/connections/<id>/revoke
std::string hub_revoke_url(const HubConfig& config, std::string_view connection_id);

struct CommandLoopOptions {
  // Where connection tasks run, each on a strand of its own. The command loop itself must run
  // elsewhere, so that it never waits for what a session is doing.
  boost::asio::io_context* task_context = nullptr;
  // connect.session.blocking_pool also takes the loop's work on the grant table.
  ConnectOptions connect;
  std::chrono::milliseconds revoke_limit{30000};
};

// Returns when every sender is gone and the channel is empty.
boost::asio::awaitable<void> command_loop(CommandReceiver receiver, SharedState shared, Runtime& runtime,
                                          SessionHooks hooks);
boost::asio::awaitable<void> command_loop(CommandReceiver receiver, SharedState shared, CommandLoopOptions options);

// The background thread's work: builds the runtime, runs the command loop on the calling thread
// (its tasks on the runtime's workers) until the channel closes, then drops the runtime, which
// ends every task still running.
void run_connection_manager(CommandReceiver receiver, SharedState shared, SessionHooks hooks);

}  // namespace riruza
