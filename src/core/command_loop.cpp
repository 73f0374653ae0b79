#include "core/command_loop.hpp"

namespace riruza {

boost::asio::awaitable<void> command_loop(CommandReceiver receiver, SharedState shared, Runtime& runtime) {
  (void)shared;
  (void)runtime;
  while (auto command = co_await receiver.receive()) {
    // Connecting to the hub is not built yet: commands are taken and set aside.
  }
}

}  // namespace riruza
