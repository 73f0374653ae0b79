#include "core/command_loop.hpp"

// g++ 12 reports coroutine frames freed by Asio's frame allocator as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "core/http_client.hpp"
#include "util/log.hpp"

namespace riruza {

namespace {

namespace target = log::target;

std::string hub_origin(std::string_view scheme, const HubConfig& config) {
  return std::string(scheme) + (config.use_tls ? "s" : "") + "://" + config.hostname + ":" +
         std::to_string(config.port);
}

// Status publications of connection tasks pass through here: a task whose generation is no longer
// the current one was aborted, and nothing it publishes may follow the command that aborted it.
struct StatusGate {
  std::mutex mutex;
  std::uint64_t generation = 0;
};

// One running connection task and the means to abort it.
class ConnectionTask {
 public:
  ConnectionTask(const boost::asio::any_io_executor& executor, std::string url, std::optional<std::string> token,
                 SharedState shared, ConnectOptions options)
      : strand_(asio::make_strand(executor)), control_(std::make_shared<Control>()) {
    asio::co_spawn(strand_, run_connect_loop(std::move(url), std::move(token), std::move(shared), std::move(options)),
                   asio::bind_cancellation_slot(control_->signal.slot(), [control = control_](std::exception_ptr e) {
                     control->done = true;
                     if (!aborted(e)) LogTaskFailure{"connection"}(e);
                   }));
  }

  // Takes effect at the task's next wait; a task that already ended is left alone.
  void abort() {
    asio::post(strand_, [control = control_] {
      if (!control->done) control->signal.emit(asio::cancellation_type::terminal);
    });
  }

 private:
  struct Control {
    asio::cancellation_signal signal;
    bool done = false;  // only touched on the task's strand
  };

  static bool aborted(const std::exception_ptr& e) {
    if (!e) return false;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& error) {
      return error.code() == asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<Control> control_;
};

enum class RevokeOutcome : unsigned char { Revoked, NotRevoked, Failed };

class CommandLoop {
 public:
  CommandLoop(SharedState shared, CommandLoopOptions options)
      : shared_(std::move(shared)), options_(std::move(options)), gate_(std::make_shared<StatusGate>()) {}

  asio::awaitable<void> run(CommandReceiver& receiver) {
    while (auto command = co_await receiver.receive()) {
      if (auto* connect = std::get_if<ConnectCommand>(&*command)) {
        handle_connect(std::move(*connect));
      } else if (std::holds_alternative<StopCommand>(*command)) {
        co_await handle_stop();
      } else if (auto* update = std::get_if<UpdateDevicePolicyCommand>(&*command)) {
        handle_update_policy(std::move(update->policy));
      }
    }
    // The task, if any, is left to run out with the runtime.
  }

 private:
  void handle_connect(ConnectCommand command) {
    if (task_) {
      task_->abort();
      task_.reset();
    }
    std::uint64_t generation = publish_superseding(ConnectionStatus::Connecting);
    active_ = std::move(command.config);

    ConnectOptions connect = options_.connect;
    connect.publish_status = [gate = gate_, generation, shared = shared_](ConnectionStatus status) {
      std::lock_guard lock(gate->mutex);
      if (gate->generation == generation) shared.publish_status(status);
    };
    task_.emplace(options_.task_executor, hub_ws_url(*active_), std::move(command.token), shared_, std::move(connect));

    auto saved = save_hub_config(default_config_dir() / kHubConfigFileName, *active_);
    if (!saved) {
      log::error(target::kMain, "Failed to auto-save hub config", {log::display("error", saved.error().to_string())});
    }
  }

  asio::awaitable<void> handle_stop() {
    if (active_) {
      co_await revoke_and_forget_token();
    } else {
      log::warn(target::kMain, "Stop requested with no active hub config; skipping revoke call");
    }
    if (task_) {
      task_->abort();
      task_.reset();
    }
    publish_superseding(ConnectionStatus::Offline);
  }

  asio::awaitable<void> revoke_and_forget_token() {
    std::string failure;
    RevokeOutcome outcome = co_await revoke_connection(failure);
    switch (outcome) {
      case RevokeOutcome::Revoked:
        shared_.credential_store->with([&](std::unique_ptr<CredentialStore>& store) {
          auto deleted = store->delete_token(active_->hub_name);
          if (!deleted) {
            log::error(target::kMain, "Failed to delete stored token after successful revoke",
                       {log::display("error", deleted.error().to_string())});
          }
        });
        break;
      case RevokeOutcome::NotRevoked:
        log::debug_event(
            target::kMain,
            "Skipping keychain token deletion: no server-side revoke was performed (no known connectionId)");
        break;
      case RevokeOutcome::Failed:
        log::error(target::kMain,
                   "Failed to call norl connection revoke endpoint before disconnect; leaving stored token intact",
                   {log::display("error", failure)});
        break;
    }
  }

  asio::awaitable<RevokeOutcome> revoke_connection(std::string& failure) {
    std::optional<std::string> id = shared_.connection_id->get();
    if (!id || id->empty()) {
      log::warn(target::kMain,
                "No known connectionId for the active session; cannot call the norl revoke endpoint (see "
                "revoke_connection doc comment for the handshake-parsing gap). Proceeding to tear down local state "
                "without server-side revoke.");
      co_return RevokeOutcome::NotRevoked;
    }
    HttpRequest request;
    request.method = "POST";
    request.url = hub_revoke_url(*active_, *id);
    request.read_body = false;
    request.limit = options_.revoke_limit;
    auto response = co_await http_request(std::move(request));
    if (!response) {
      failure = std::move(response).error();
      co_return RevokeOutcome::Failed;
    }
    if (response->status < 200 || response->status > 299) {
      failure = "revoke endpoint returned status " + std::to_string(response->status);
      // A code without a standard reason phrase is named by its number alone.
      if (auto reason = status_reason(response->status); !reason.empty()) failure += " " + reason;
      co_return RevokeOutcome::Failed;
    }
    log::info(target::kMain, "Successfully revoked norl connection", {log::display("connection_id", *id)});
    co_return RevokeOutcome::Revoked;
  }

  void handle_update_policy(DevicePolicy policy) {
    auto saved = save_device_policy(default_config_dir() / kDevicePolicyFileName, policy);
    if (!saved) {
      log::error(target::kMain, "Failed to save updated device policy",
                 {log::display("error", saved.error().to_string())});
    }
    shared_.device_policy->set(policy);
    shared_.allow_list->with([&](AllowList& table) { table.reconcile_with_ceiling(policy); });
    shared_.publish_ui_snapshot();
    shared_.device_policy_changed->notify_waiters();
  }

  // Publishes a status of the command loop's own; every earlier task is silenced first.
  std::uint64_t publish_superseding(ConnectionStatus status) {
    std::lock_guard lock(gate_->mutex);
    ++gate_->generation;
    shared_.publish_status(status);
    return gate_->generation;
  }

  SharedState shared_;
  CommandLoopOptions options_;
  std::shared_ptr<StatusGate> gate_;
  std::optional<ConnectionTask> task_;
  std::optional<HubConfig> active_;
};

}  // namespace

std::string hub_ws_url(const HubConfig& config) { return hub_origin("ws", config) + "/api/v1/ws/norl"; }

std::string hub_revoke_url(const HubConfig& config, std::string_view connection_id) {
  return hub_origin("http", config) + "/api/v1/norl/connections/" + std::string(connection_id) + "/revoke";
}

asio::awaitable<void> command_loop(CommandReceiver receiver, SharedState shared, CommandLoopOptions options) {
  CommandLoop loop(std::move(shared), std::move(options));
  co_await loop.run(receiver);
}

asio::awaitable<void> command_loop(CommandReceiver receiver, SharedState shared, Runtime& runtime) {
  CommandLoopOptions options;
  options.task_executor = runtime.io().get_executor();
  // Request tasks live on the blocking pool: their file work then runs where they are, instead of
  // costing two thread wake-ups per request.
  options.connect.session.request_executor = runtime.blocking_pool().get_executor();
  options.connect.session.blocking_pool = &runtime.blocking_pool();
  co_await command_loop(std::move(receiver), std::move(shared), std::move(options));
}

}  // namespace riruza
