#pragma once
#include <boost/asio/awaitable.hpp>

#include "core/agent_command.hpp"
#include "core/app_state.hpp"
#include "core/runtime.hpp"

namespace riruza {

// The single consumer of the command channel; returns when every sender is gone.
boost::asio::awaitable<void> command_loop(CommandReceiver receiver, SharedState shared, Runtime& runtime);

}  // namespace riruza
