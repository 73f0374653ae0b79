#include "core/command_loop.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>

#include "access/device_policy_file.hpp"
#include "core/http_client.hpp"
#include "util/log.hpp"
#include "util/pool_job.hpp"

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
  ConnectionTask(asio::io_context& context, std::string url, std::optional<std::string> token, SharedState shared,
                 ConnectOptions options)
      : strand_(asio::make_strand(context.get_executor())), control_(std::make_shared<Control>()) {
    asio::co_spawn(strand_, run_connect_loop(std::move(url), std::move(token), std::move(shared), std::move(options)),
                   asio::bind_cancellation_slot(control_->signal.slot(), [control = control_](std::exception_ptr e) {
                     control->done = true;
                     // An abort reaches whatever the task waited on, each reporting it in its own
                     // words (a cancelled timer, socket or channel): after one, the end is no failure.
                     if (!control->aborted) LogTaskFailure{"connection"}(e);
                   }));
  }

  // Takes effect at the task's next wait; a task that already ended is left alone.
  void abort() {
    asio::post(strand_, [control = control_] {
      if (control->done) return;
      control->aborted = true;
      control->signal.emit(asio::cancellation_type::terminal);
    });
  }

 private:
  struct Control {
    asio::cancellation_signal signal;
    // Both only touched on the task's strand.
    bool done = false;
    bool aborted = false;
  };

  // Over the context's own executor: small enough for the socket's type-erased executor to hold in
  // place, where a strand over a type-erased executor made every operation's work guard allocate.
  asio::strand<asio::io_context::executor_type> strand_;
  std::shared_ptr<Control> control_;
};

enum class RevokeOutcome : unsigned char { Revoked, NotRevoked, Failed };

// Grants belong to one hub: another host, port, TLS choice or hub name is another hub.
bool same_hub(const HubConfig& a, const HubConfig& b) {
  return a.hostname == b.hostname && a.port == b.port && a.use_tls == b.use_tls && a.hub_name == b.hub_name;
}

// For a command loop started without the runtime's pool (tests of the loop alone); its contract is
// that of the runtime's blocking pool: jobs that end, none waiting for another.
asio::thread_pool& fallback_pool() {
  static auto* pool = new asio::thread_pool(2);  // lives to the end of the process
  return *pool;
}

// Runs `job` with an escaping exception logged, as a detached task's would be.
template <class F>
auto logged_job(F job) {
  return [job = std::move(job)]() mutable {
    try {
      job();
    } catch (...) {
      LogTaskFailure{"grant table"}(std::current_exception());
    }
  };
}

class CommandLoop {
 public:
  CommandLoop(SharedState shared, CommandLoopOptions options)
      : shared_(std::move(shared)),
        options_(std::move(options)),
        gate_(std::make_shared<StatusGate>()),
        grant_jobs_(asio::make_strand(pool().get_executor())) {}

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
    release_grants_of_another_hub(command.config);
    std::uint64_t generation = publish_superseding(ConnectionStatus::Connecting);
    active_ = std::move(command.config);

    ConnectOptions connect = options_.connect;
    connect.session.blocking_pool = &pool();
    connect.session.grants_owner = grants_owner_;
    connect.publish_status = [gate = gate_, generation, shared = shared_](ConnectionStatus status) {
      std::lock_guard lock(gate->mutex);
      if (gate->generation == generation) shared.publish_status(status);
    };
    task_.emplace(*options_.task_context, hub_ws_url(*active_), std::move(command.token), shared_, std::move(connect));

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

  // A Connect to another hub than the one whose grants the table may hold starts a new owner: the
  // table is emptied (and the window told) before that hub can name any id. The table's lock may be
  // held by a grants push in progress, so the emptying waits for it on the pool, not here; the new
  // hub's session also empties a table it finds held for an older owner before it serves anything.
  void release_grants_of_another_hub(const HubConfig& next) {
    if (grants_hub_ && !same_hub(*grants_hub_, next)) {
      ++grants_owner_;
      asio::post(grant_jobs_, logged_job([shared = shared_, owner = grants_owner_] {
                   shared.adopt_grants(owner);
                   shared.publish_ui_snapshot();
                 }));
    }
    grants_hub_ = next;
  }

  void handle_update_policy(DevicePolicy policy) {
    auto saved = save_device_policy(default_config_dir() / kDevicePolicyFileName, policy);
    if (!saved) {
      log::error(target::kMain, "Failed to save updated device policy",
                 {log::display("error", saved.error().to_string())});
    }
    shared_.device_policy->set(policy);
    // The reconciliation waits for the grant table's lock, which a grants push holds while it
    // canonicalises: it runs on the pool, one policy after the other, and the next command is
    // taken at once.
    asio::post(grant_jobs_, logged_job([shared = shared_, policy = std::move(policy)] {
                 shared.allow_list->with([&](AllowList& table) { table.reconcile_with_ceiling(policy); });
                 shared.publish_ui_snapshot();
                 shared.device_policy_changed->notify_waiters();
               }));
  }

  asio::thread_pool& pool() {
    return options_.connect.session.blocking_pool ? *options_.connect.session.blocking_pool : fallback_pool();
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
  std::optional<HubConfig> grants_hub_;  // the hub whose grants the table may hold
  std::uint64_t grants_owner_ = 0;       // see SharedState::grants_owner
  asio::strand<asio::thread_pool::executor_type> grant_jobs_;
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

void run_connection_manager(CommandReceiver receiver, SharedState shared, SessionHooks hooks) {
  set_current_thread_name("norl-connection-manager");
  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>(1, Runtime::Requests::Served);
  } catch (const std::exception& e) {
    std::cerr << "fatal: the background runtime failed to start: " << e.what() << std::endl;
    return;
  }
  runtime->block_on(command_loop(std::move(receiver), std::move(shared), *runtime, std::move(hooks)), "command loop");
}

asio::awaitable<void> command_loop(CommandReceiver receiver, SharedState shared, Runtime& runtime,
                                   SessionHooks hooks) {
  CommandLoopOptions options;
  options.connect.session.hooks = std::move(hooks);
  options.task_context = &runtime.io();
  // Request tasks do their file work where they run, instead of costing two more thread wake-ups
  // per request, on a pool that keeps waking the same thread while requests come one at a time.
  if (LifoPool* requests = runtime.request_pool()) options.connect.session.request_executor = requests->get_executor();
  options.connect.session.blocking_pool = &runtime.blocking_pool();
  co_await command_loop(std::move(receiver), std::move(shared), std::move(options));
}

}  // namespace riruza
