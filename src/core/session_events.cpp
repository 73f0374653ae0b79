/*
 * Merges four event sources into one stream for a session. The policy callback and the two
 * coroutines run by feed() record their news under the slots' mutex, then signal `wake`; next()
 * takes one ready event or sleeps on `wake` when there is none. Outgoing messages stay in their
 * queue, whose callback merely signals. feed() has to run alongside next(), or no ticks or frames
 * arrive.
 */
#include "core/session_events.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <random>

#include "core/runtime.hpp"

namespace riruza {

namespace {

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using Source = SessionEvent::Source;

// The inclusive bounds match the four Source values; a fifth would need this range and the 4s in
// take_ready() changed.
std::size_t random_start() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, 3)(generator);
}

}  // namespace

// One slot per fed source, filled by the feeders and emptied by next(); `inbound_taken` tells the
// reader that its slot is free again. Outgoing messages stay in their queue until taken: a reply
// costs no hand-over of its own, and no wake-up while the session is awake anyway.
namespace detail {

struct SessionSlots {
  SessionSlots(const asio::any_io_executor& ex, Queue<std::string>::Receiver& outgoing)
      : wake(ex, 1), inbound_taken(ex, 1), outgoing(outgoing) {}

  std::mutex mutex;
  bool policy_changed = false;
  std::uint64_t ticks = 0;
  std::optional<InboundFrame> inbound;

  Signal wake;
  Signal inbound_taken;
  Queue<std::string>::Receiver& outgoing;

  // The channel holds one signal. A send into a full one fails harmlessly, as the pending signal
  // already makes next() look again.
  void wake_session() { wake.try_send(boost::system::error_code{}); }

  std::optional<SessionEvent> take_ready() {
    std::optional<SessionEvent> taken;
    {
      std::lock_guard lock(mutex);
      std::size_t start = random_start();
      // With start 2 the order is Outgoing, Inbound, PolicyChanged, Tick. The scan stops at the
      // first hit; later calls find the rest.
      for (std::size_t k = 0; k < 4 && !taken; ++k) {
        switch (static_cast<Source>((start + k) % 4)) {
          case Source::PolicyChanged:
            if (policy_changed) {
              // The flag merges several changes into one event, whereas ticks are counted: three
              // missed ticks give three events.
              policy_changed = false;
              taken = SessionEvent{Source::PolicyChanged, {}, {}};
            }
            break;
          case Source::Tick:
            if (ticks > 0) {
              --ticks;
              taken = SessionEvent{Source::Tick, {}, {}};
            }
            break;
          case Source::Outgoing:
            if (auto message = outgoing.try_receive()) taken = SessionEvent{Source::Outgoing, std::move(*message), {}};
            break;
          case Source::Inbound:
            if (inbound) {
              taken = SessionEvent{Source::Inbound, {}, std::move(*inbound)};
              inbound.reset();
            }
            break;
        }
      }
    }
    // Sent once the slot is empty, so the reader's next frame cannot overwrite an untaken one.
    if (taken && taken->source == Source::Inbound) inbound_taken.try_send(boost::system::error_code{});
    return taken;
  }
};

}  // namespace detail

namespace {

asio::awaitable<void> read_frames(HubSocket& socket, std::shared_ptr<detail::SessionSlots> slots) {
  while (true) {
    InboundFrame frame = co_await socket.read();
    bool last = frame.kind == InboundFrame::Kind::Closed || frame.kind == InboundFrame::Kind::Error;
    {
      std::lock_guard lock(slots->mutex);
      slots->inbound = std::move(frame);
    }
    slots->wake_session();
    // A Closed or Error frame ends the reader normally, without waiting for the slot to be freed.
    if (last) co_return;
    co_await slots->inbound_taken.async_receive(asio::use_awaitable);
  }
}

asio::awaitable<void> tick_heartbeats(std::chrono::milliseconds period, std::shared_ptr<detail::SessionSlots> slots) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now() + period;
  while (true) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    {
      std::lock_guard lock(slots->mutex);
      ++slots->ticks;
    }
    slots->wake_session();
    // Counted from the planned time, not from now, so delays do not add up: with a 30 s period,
    // ticks are due at 30, 60 and 90 s. A deadline already past completes at once.
    next += period;
  }
}

}  // namespace

SessionEvents::SessionEvents(const asio::any_io_executor& executor, Notify& policy_changed,
                             Queue<std::string>::Receiver& outgoing)
    : slots_(std::make_shared<detail::SessionSlots>(executor, outgoing)),
      policy_changed_(policy_changed),
      outgoing_(outgoing) {
  // The callbacks share ownership of the slots, but the slots hold the queue by reference, so it
  // must outlive them.
  policy_subscription_ = policy_changed_.subscribe([slots = slots_] {
    {
      std::lock_guard lock(slots->mutex);
      slots->policy_changed = true;
    }
    slots->wake_session();
  });
  outgoing_subscription_ = outgoing_.subscribe([slots = slots_] { slots->wake_session(); });
}

SessionEvents::~SessionEvents() {
  policy_changed_.unsubscribe(policy_subscription_);
  outgoing_.unsubscribe(outgoing_subscription_);
}

asio::awaitable<SessionEvent> SessionEvents::next() {
  while (true) {
    // Looks before sleeping, because one signal may stand for several events; a leftover signal
    // costs just one more round.
    if (auto event = slots_->take_ready()) co_return std::move(*event);
    co_await slots_->wake.async_receive(asio::use_awaitable);
  }
}

asio::awaitable<void> SessionEvents::feed(HubSocket& socket, std::chrono::milliseconds period) {
  auto executor = co_await asio::this_coro::executor;
  // The group waits for an error, so a reader that ends normally leaves the ticker running; an
  // exception in one cancels the other.
  auto [order, reader_error, ticker_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, read_frames(socket, slots_), asio::deferred),
          asio::co_spawn(executor, tick_heartbeats(period, slots_), asio::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  const std::array<std::exception_ptr, 2> errors{reader_error, ticker_error};
  // `order` lists completions, so the failure that came first is rethrown, not the cancellation it
  // caused in the other coroutine.
  for (std::size_t index : order) {
    if (errors[index]) std::rethrow_exception(errors[index]);
  }
}

}  // namespace riruza
