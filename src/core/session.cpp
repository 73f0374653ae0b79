#include "core/session.hpp"

#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/runtime.hpp"
#include "core/session_events.hpp"
#include "wire/params.hpp"
#include "wire/records.hpp"
#include "util/detached_job.hpp"
#include "util/heap.hpp"
#include "util/json_strict.hpp"
#include "util/json_wire.hpp"
#include "util/log.hpp"
#include "util/no_wait.hpp"

namespace riruza {

namespace {

namespace target = log::target;
using Source = SessionEvent::Source;

bool queue_device_policy(const OutgoingSender& sender, const SharedState& shared) {
  DevicePolicy policy = shared.snapshot_device_policy();
  return sender.send(device_policy_request_text(policy));
}

enum class Routed : unsigned char { Continue, Replaced };

// Runs every step of a task under NoWait, on `inner` (held by pointer: held by value, Asio's
// conversion to its type-erased executor would have to look at this type while defining it).
class NoWaitExecutor {
 public:
  explicit NoWaitExecutor(std::shared_ptr<const asio::any_io_executor> inner) : inner_(std::move(inner)) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(*inner_, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  NoWaitExecutor require(asio::execution::blocking_t::never_t) const { return *this; }

  template <class F>
  void execute(F&& f) const {
    asio::require(*inner_, asio::execution::blocking.never).execute([f = std::forward<F>(f)]() mutable {
      NoWait scope;
      f();
    });
  }

  friend bool operator==(const NoWaitExecutor& a, const NoWaitExecutor& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const NoWaitExecutor& a, const NoWaitExecutor& b) noexcept { return !(a == b); }

 private:
  std::shared_ptr<const asio::any_io_executor> inner_;
};

// A text frame as a document, or none for text that is not JSON.
std::optional<nlohmann::json> read_message(std::string_view text) {
  auto parsed = json::parse_document(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

// Starts request tasks where they run, and counts those not yet ended.
struct RequestSpawner {
  asio::any_io_executor executor;
  std::function<asio::awaitable<void>(asio::thread_pool&, ServingState, OutgoingSender, std::optional<nlohmann::json>)>
      task;
  asio::thread_pool* pool;
  ServingState serving;
  OutgoingSender sender;
  std::shared_ptr<std::atomic<std::size_t>> running = std::make_shared<std::atomic<std::size_t>>(0);

  // A large frame is followed by a trim of the heap, as a large reply is: the document read from
  // it was freed in blocks too small to go back to the system by themselves.
  static void ended(std::atomic<std::size_t>& running, asio::thread_pool& pool, std::size_t frame_bytes,
                    std::exception_ptr e) {
    running.fetch_sub(1, std::memory_order_relaxed);
    heap::release_after_reply(pool, frame_bytes);
    LogTaskFailure{"request"}(e);
  }

  // `frame_bytes`: the size of the frame the message was read from.
  void operator()(std::optional<nlohmann::json> message, std::size_t frame_bytes) const {
    running->fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(executor, task(*pool, serving, sender, std::move(message)),
                   [running = running, pool = pool, frame_bytes](std::exception_ptr e) {
                     ended(*running, *pool, frame_bytes, e);
                   });
  }

  // No request task is under way. Only then is one tried where the session runs: the thread must
  // stay free for the session, and a request that arrives while others are served would only wait
  // behind it.
  bool idle() const { return running->load(std::memory_order_relaxed) == 0; }

  // Tries the request on `here` under NoWait; should it come to wait, it starts again from the
  // beginning where request tasks run, read anew from `text`, the frame it was read from (kept
  // rather than a copy of the document, which for a large frame would double its memory).
  static void try_without_waiting(const std::shared_ptr<const RequestSpawner>& spawner, const NoWaitExecutor& here,
                                  nlohmann::json message, std::string text) {
    spawner->running->fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(here, spawner->task(*spawner->pool, spawner->serving, spawner->sender, std::move(message)),
                   [spawner, text = std::move(text)](std::exception_ptr e) mutable {
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const WouldBlock&) {
                         spawner->running->fetch_sub(1, std::memory_order_relaxed);
                         // Posted: this handler runs under NoWait, and an executor that may run the
                         // retry inside the call would run it there again.
                         asio::post(spawner->executor, [spawner, text = std::move(text)]() mutable {
                           (*spawner)(read_message(text), text.size());
                         });
                         return;
                       } catch (...) {
                       }
                     }
                     ended(*spawner->running, *spawner->pool, text.size(), e);
                   });
  }
};

// A frame at least this large is read, and its request served, away from the session's thread.
constexpr std::size_t kLargeFrameBytes = std::size_t{1} << 20;

// Messages already queued are written together, at most this many before the session looks at its
// other sources again.
constexpr std::size_t kBurstMessages = 64;

class SessionLoop {
 public:
  SessionLoop(HubSocket& socket, SharedState shared, SessionOptions options, SessionEvents& events,
              OutgoingSender sender)
      : socket_(socket),
        shared_(std::move(shared)),
        serving_(shared_.serving()),
        options_(std::move(options)),
        events_(events),
        sender_(std::move(sender)) {}

  // Serves one event at a time, to the session's end.
  asio::awaitable<bool> run() {
    const asio::any_io_executor own = co_await asio::this_coro::executor;
    if (!options_.request_executor) options_.request_executor = own;
    requests_ = std::make_shared<const RequestSpawner>(RequestSpawner{
        options_.request_executor, options_.hooks.datasource_request, options_.blocking_pool, serving_, sender_});
    // Only where requests otherwise run elsewhere: on the session's own executor they run here anyway.
    if (options_.request_executor != own && options_.hooks.answers_without_waiting) {
      here_.emplace(std::make_shared<const asio::any_io_executor>(own));
    }
    // A browse may wait for its folder without end: where requests run, which grows for it.
    browse_executor_ = options_.request_executor != own ? options_.request_executor
                                                        : asio::any_io_executor(options_.blocking_pool->get_executor());
    while (true) {
      SessionEvent event = co_await events_.next();
      switch (event.source) {
        case Source::PolicyChanged:
          if (!queue_device_policy(sender_, shared_)) {
            log::error(target::kMain, "Failed to queue device.policy re-send; ending session");
            co_return false;
          }
          break;
        case Source::Tick:
          if (!sender_.send(agent_request_text("norl.heartbeat", nlohmann::json::object()))) {
            log::error(target::kMain, "Failed to queue heartbeat; ending session");
            co_return false;
          }
          break;
        case Source::Outgoing: {
          std::vector<std::string> burst;
          burst.push_back(std::move(event.outgoing));
          while (burst.size() < kBurstMessages) {
            auto more = events_.take_outgoing();
            if (!more) break;
            burst.push_back(std::move(*more));
          }
          auto error = co_await socket_.write_texts(std::move(burst));
          if (error) {
            log::error(target::kMain, "Failed to send outbound message; ending session",
                       {log::display("error", *error)});
            co_return false;
          }
          break;
        }
        case Source::Inbound: {
          InboundFrame& frame = event.inbound;
          if (frame.kind == InboundFrame::Kind::Closed) {
            log::info(target::kMain, "WebSocket closed by peer");
            co_return false;
          }
          if (frame.kind == InboundFrame::Kind::Error) {
            log::error(target::kMain, "WebSocket read error; ending session", {log::display("error", frame.data)});
            co_return false;
          }
          if (frame.kind == InboundFrame::Kind::Text) {
            Routed routed = co_await route_text(std::move(frame.data));
            if (routed == Routed::Replaced) co_return true;
          }
          break;
        }
      }
    }
  }

 private:
  asio::awaitable<Routed> route_text(std::string text) {
    std::optional<nlohmann::json> parsed;
    if (text.size() < kLargeFrameBytes) {
      parsed = read_message(text);
    } else {
      // On the pool for blocking work: the session's thread stays free to answer pings meanwhile.
      auto frame = std::make_shared<std::string>(std::move(text));
      auto read = [frame] { return read_message(*frame); };
      auto doc = co_await await_on_pool(*options_.blocking_pool, std::move(read));
      if (!doc) throw std::runtime_error(doc.error());
      parsed = std::move(doc).value();
      text = std::move(*frame);
    }
    if (!parsed) {
      spawn_request(std::nullopt, std::move(text));
      co_return Routed::Continue;
    }
    nlohmann::json message = std::move(*parsed);
    parsed.reset();
    if (const auto* method_value = params::member(message, "method")) {
      std::string method = method_value->is_string() ? method_value->get<std::string>() : std::string();
      if (method == "device.browse") {
        co_await options_.hooks.connection_scoped(browse_executor_, serving_, std::move(message), sender_);
        co_return Routed::Continue;
      }
      if (method == "agent.replaced") {
        const nlohmann::json& notice = params::object_or_null(message, "params");
        handle_agent_replaced(params::text_or(notice, "reason", "unknown"),
                              params::text_or(notice, "replacedAt", "unknown"));
        co_return Routed::Replaced;
      }
      if (method == "norl.grantsSync") {
        // Canonicalisations and executable lookups, under the grant table's lock: on the pool, so
        // that they hold up nothing else; the session still reads on only once the push is applied.
        // Named first: g++ 12 destroys a temporary owning resources in a co_await expression twice.
        auto push = [shared = shared_, message = std::move(message), owner = options_.grants_owner] {
          handle_grants_sync_notification(message, shared, owner);
          return Unit{};
        };
        auto applied = co_await await_on_pool(*options_.blocking_pool, std::move(push));
        if (!applied) throw std::runtime_error(applied.error());
        co_return Routed::Continue;
      }
    } else if (params::member(message, "result") || params::member(message, "error")) {
      log::debug_event(target::kMain, "Ignoring response-shaped message (ack for a prior fire-and-forget send)",
                       {log::debug("value", json::dump(message))});
      co_return Routed::Continue;
    }
    spawn_request(std::move(message), std::move(text));
    co_return Routed::Continue;
  }

  // `text` is the frame `message` was read from.
  void spawn_request(std::optional<nlohmann::json> message, std::string text) {
    if (message && here_ && requests_->idle() && text.size() < kLargeFrameBytes) {
      const nlohmann::json* method = params::member(*message, "method");
      // Only a request the hub waits for before it sends more, not one of many under way.
      if (method && method->is_string() &&
          options_.hooks.answers_without_waiting(method->get_ref<const std::string&>()) &&
          !socket_.input_waiting()) {
        RequestSpawner::try_without_waiting(requests_, *here_, std::move(*message), std::move(text));
        return;
      }
    }
    (*requests_)(std::move(message), text.size());
  }

  HubSocket& socket_;
  SharedState shared_;
  ServingState serving_;
  SessionOptions options_;
  SessionEvents& events_;
  OutgoingSender sender_;
  std::shared_ptr<const RequestSpawner> requests_;  // from the start of run(); a retry may outlive the loop
  std::optional<NoWaitExecutor> here_;  // where requests are first tried; none: nowhere
  asio::any_io_executor browse_executor_;
};

// The loop's end ends the session; a helper ends it only by failing.
struct EndWithLoop {
  asio::cancellation_type_t operator()(const std::exception_ptr&, bool) const {
    return asio::cancellation_type::terminal;
  }
  asio::cancellation_type_t operator()(const std::exception_ptr& e) const {
    return e ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
};

// For a session started without the runtime's pool (tests of the loop alone); its contract is that
// of the runtime's blocking pool: jobs that end, none waiting for another.
asio::thread_pool& fallback_pool() {
  static auto* pool = new asio::thread_pool(2);  // lives to the end of the process
  return *pool;
}

}  // namespace

asio::awaitable<bool> run_session(HubSocket& socket, SharedState shared, SessionOptions options) {
  if (!options.hooks.connection_scoped || !options.hooks.datasource_request) {
    throw std::invalid_argument("a session needs both request handlers");
  }
  auto executor = co_await asio::this_coro::executor;
  if (options.blocking_pool == nullptr) options.blocking_pool = &fallback_pool();

  // A table still held for an older hub connection is emptied before this hub can name any id. The
  // table's lock may be held by a push of that older connection: waited for on the pool.
  if (shared.grants_owner->load() < options.grants_owner) {
    auto adopt = [shared, owner = options.grants_owner] {
      if (shared.adopt_grants(owner)) shared.publish_ui_snapshot();
      return Unit{};
    };
    auto adopted = co_await await_on_pool(*options.blocking_pool, std::move(adopt));
    if (!adopted) throw std::runtime_error(adopted.error());
  }

  auto [sender, receiver] = OutgoingQueue::make();
  SessionEvents events(executor, *shared.device_policy_changed, receiver);
  if (!queue_device_policy(sender, shared))
    log::error(target::kMain, "Failed to queue initial device.policy handshake");

  auto period = options.heartbeat_period;
  SessionLoop loop(socket, shared, std::move(options), events, sender);
  auto [order, loop_error, replaced, feed_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, loop.run(), asio::deferred),
          asio::co_spawn(executor, events.feed(socket, period), asio::deferred))
          .async_wait(EndWithLoop{}, asio::use_awaitable);
  // The first failure up to the loop's own end is the session's failure (an abort included).
  if (order[0] == 1 && feed_error) std::rethrow_exception(feed_error);
  if (loop_error) std::rethrow_exception(loop_error);
  co_return replaced;
}

void handle_grants_sync_notification(const nlohmann::json& message, const SharedState& shared,
                                     std::uint64_t grants_owner) {
  static const nlohmann::json kNoGrants = nlohmann::json::array();
  const nlohmann::json* pushed = params::member(message, "params");
  auto entries = read_grant_sync_entries(pushed ? *pushed : kNoGrants);
  if (!entries) {
    log::error(target::kMain, "Failed to parse norl.grantsSync payload; ignoring push",
               {log::display("error", entries.error().to_string())});
    return;
  }
  DevicePolicy policy = shared.snapshot_device_policy();
  bool applied = shared.change_grants_of(
      grants_owner, [&](AllowList& table) { table.replace_all_from_grants_sync(std::move(entries).value(), policy); });
  if (!applied) return;  // the hub of a superseded connection: its grants are no longer wanted
  shared.publish_ui_snapshot();
  log::info(target::kMain, "Applied norl.grantsSync: local grant table replaced");
}

std::string new_request_id() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    thread_local std::mt19937_64 fallback{std::random_device{}()};
    for (auto& b : bytes) b = static_cast<unsigned char>(fallback());
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

std::string agent_request_text(std::string_view method, nlohmann::json params) {
  nlohmann::json request = nlohmann::json::object();
  request["id"] = new_request_id();
  request["jsonrpc"] = "2.0";
  request["method"] = std::string(method);
  request["params"] = std::move(params);
  return json::dump(request);
}

std::string device_policy_request_text(const DevicePolicy& policy) {
  return agent_request_text("device.policy", make_device_policy_report(policy));
}

void handle_agent_replaced(std::string_view reason, std::string_view replaced_at) {
  log::warn(log::target::kConnection, "Connection superseded by a newer agent connection; disconnecting gracefully",
            {log::display("reason", reason), log::display("replaced_at", replaced_at)});
}

}  // namespace riruza
