#pragma once
// What a session waits on: the device-policy notice, the heartbeat clock, the outgoing queue and the
// socket. Each source fills one slot and wakes the session, which takes one ready event at a time.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/hub_socket.hpp"
#include "util/sync.hpp"

namespace riruza {

namespace detail {
struct SessionSlots;
}

struct SessionEvent {
  enum class Source : unsigned char { PolicyChanged = 0, Tick = 1, Outgoing = 2, Inbound = 3 };
  Source source;
  std::string outgoing;  // Outgoing: the message to write
  InboundFrame inbound;  // Inbound: the frame read
};

class SessionEvents {
 public:
  // Subscribes to `policy_changed` and to `outgoing` at once: a change raised or a message queued
  // while the session is busy is kept until it next looks, so none is lost. Messages are taken from
  // `outgoing` one per event, in their order.
  SessionEvents(const boost::asio::any_io_executor& executor, Notify& policy_changed,
                Queue<std::string>::Receiver& outgoing);
  ~SessionEvents();
  SessionEvents(const SessionEvents&) = delete;
  SessionEvents& operator=(const SessionEvents&) = delete;

  // The next ready event. Ready sources are looked at from a random one on, in cyclic order, so that
  // a busy source starves none of the others.
  boost::asio::awaitable<SessionEvent> next();

  // The next queued outgoing message, if one is waiting: for a session that writes what is queued
  // as one burst.
  std::optional<std::string> take_outgoing() { return outgoing_.try_receive(); }

  // Fills the slots until cancelled: reads the socket one frame at a time (the next read starts only
  // once the last frame was taken, so a busy session holds the hub back instead of buffering without
  // bound) and ticks at start + n × period (ticks missed while the session is busy are all
  // delivered). Ends only by failing or being cancelled.
  boost::asio::awaitable<void> feed(HubSocket& socket, std::chrono::milliseconds period);

 private:
  std::shared_ptr<detail::SessionSlots> slots_;
  Notify& policy_changed_;
  Queue<std::string>::Receiver& outgoing_;
  std::uint64_t policy_subscription_;
  std::uint64_t outgoing_subscription_;
};

}  // namespace riruza
