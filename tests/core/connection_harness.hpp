/*
 * Connection tests build a shared state over a fake credential store, start the connect loop on
 * it, and judge the loop by its log lines and published statuses. The loop runs on the runtime
 * while the test thread waits, so what both sides touch sits behind a mutex or is reached through
 * the strand. Create the runtime first, then the state, any status recorder and last the task:
 * destruction in reverse order stops the loop before the things it uses go away.
 */
#pragma once
// Runs the agent's connection side in-process against the test hub.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/connection.hpp"
#include "core/credentials.hpp"
#include "core/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/request_handlers.hpp"
#include "support/test_hub.hpp"

namespace riruza::test {

// The shared capture, without clearing it; clear_logs() starts afresh.
inline const LogCapture& logs() {
  // Built on the first call, once even if several threads race to it, and kept until the process
  // ends.
  static const LogCapture capture;
  return capture;
}
inline void clear_logs() {
  (void)logs();  // made before anything is logged, so that its own start clears nothing later
  LogCapture fresh;
}

class FakeCredentialStore final : public CredentialStore {
 public:
  // Held by shared pointer, so a test can keep a copy and read the deletions after the store has
  // moved into the state. Take the mutex to read them.
  struct Calls {
    std::mutex mutex;
    std::vector<std::string> deleted;
  };
  explicit FakeCredentialStore(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  Status<CredentialError> store_token(const std::string&, const std::string&) override { return Unit{}; }
  Result<std::optional<std::string>, CredentialError> get_token(const std::string&) override {
    // Success without a value: the lookup worked and found nothing, which is not the same as an
    // error.
    return std::optional<std::string>();
  }
  Status<CredentialError> delete_token(const std::string& hub_name) override {
    std::lock_guard lock(calls_->mutex);
    calls_->deleted.push_back(hub_name);
    return Unit{};
  }

 private:
  std::shared_ptr<Calls> calls_;
};

inline SharedState make_test_state(DevicePolicy policy = DevicePolicy::default_policy(),
                                   std::shared_ptr<FakeCredentialStore::Calls> calls = nullptr) {
  // delete_token dereferences the record without a check, so a caller that passes none gets a
  // private one.
  if (!calls) calls = std::make_shared<FakeCredentialStore::Calls>();
  return SharedState::create(new_log_buffer(), AllowList{}, std::move(policy), std::nullopt,
                             std::make_unique<FakeCredentialStore>(calls));
}

// Every status a task or command loop published, in order.
class StatusLog {
 public:
  explicit StatusLog(const SharedState& shared) : shared_(shared) {
    id_ = shared_.connection_status.subscribe([this] {
      std::lock_guard lock(mutex_);
      seen_.push_back(shared_.connection_status.get());
      changed_.notify_all();
    });
  }
  // The callback captures this, so it has to be unsubscribed before the members it uses are
  // destroyed.
  ~StatusLog() { shared_.connection_status.unsubscribe(id_); }

  std::vector<ConnectionStatus> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Counts matches since construction, not since the call. After Connecting, Connected,
  // Connecting, a wait for Connecting with count 2 returns true at once.
  bool wait_for(ConnectionStatus status, std::size_t count = 1, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      std::size_t n = 0;
      for (auto s : seen_) n += s == status ? 1 : 0;
      return n >= count;
    });
  }

 private:
  SharedState shared_;
  std::uint64_t id_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ConnectionStatus> seen_;
};

// run_connect_loop on a strand of `runtime`; aborted and awaited when destroyed.
class ConnectTask {
 public:
  ConnectTask(Runtime& runtime, std::string url, std::optional<std::string> token, SharedState shared,
              ConnectOptions options = {})
      : strand_(boost::asio::make_strand(runtime.io().get_executor())), state_(std::make_shared<State>()) {
    // A test that set its own executor or pool keeps it; the runtime fills in what was left empty.
    if (!options.session.request_executor) options.session.request_executor = runtime.io().get_executor();
    if (!options.session.blocking_pool) options.session.blocking_pool = &runtime.blocking_pool();
    options.session.hooks = with_request_handlers(std::move(options.session.hooks));
    done_ = state_->done.get_future().share();
    boost::asio::co_spawn(
        strand_, run_connect_loop(std::move(url), std::move(token), std::move(shared), std::move(options)),
        boost::asio::bind_cancellation_slot(state_->signal.slot(), [state = state_](std::exception_ptr e) {
          // The completion handler runs on the strand, as does the destructor's check, so this
          // plain bool needs no lock. The exception is stored as a value, so waiting on the future
          // does not rethrow it.
          state->finished = true;
          state->done.set_value(e);
        }));
  }
  ~ConnectTask() {
    // A cancellation signal is not thread-safe, so it is emitted on the strand the loop runs on,
    // and skipped once the loop has ended.
    boost::asio::post(strand_, [state = state_] {
      if (!state->finished) state->signal.emit(boost::asio::cancellation_type::terminal);
    });
    // Blocks until the coroutine has finished, so the runtime must still be running here.
    done_.wait();
  }

  // True when the task ended by itself within `timeout`.
  bool wait_done(std::chrono::milliseconds timeout = 10s) const {
    return done_.wait_for(timeout) == std::future_status::ready;
  }

 private:
  struct State {
    boost::asio::cancellation_signal signal;
    bool finished = false;
    std::promise<std::exception_ptr> done;
  };
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::shared_ptr<State> state_;
  std::shared_future<std::exception_ptr> done_;
};

inline nlohmann::json parse_frame(const std::optional<std::string>& text) {
  // A missing frame becomes JSON null, so a later field comparison fails as a test expectation.
  // Text that is not JSON throws.
  if (!text) return nlohmann::json();
  return nlohmann::json::parse(*text);
}

}  // namespace riruza::test
