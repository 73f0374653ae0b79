/*
 * Brings the process up in an order where each step needs the ones before it: logging, the device
 * policy, the shared state, the token, the connection-manager thread and last the user interface
 * on the main thread. That thread and the interface work on the same shared state, and commands
 * reach the thread through a queue. A policy or token that cannot be read is logged and startup
 * goes on, while a failed log setup or thread start ends the process.
 */
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "access/device_policy_file.hpp"
#include "core/app_state.hpp"
#include "core/command_loop.hpp"
#include "core/startup.hpp"
#include "dispatch/connection_requests.hpp"
#include "dispatch/request_task.hpp"
#include "ui/ui.hpp"
#include "util/heap.hpp"
#include "util/log.hpp"

using namespace riruza;

namespace {

// _Exit neither flushes stdio nor runs destructors, so stdout is flushed by hand first. The exit
// status is 101.
[[noreturn]] void fatal(const char* message) {
  flush_standard_output(std::chrono::seconds(1));
  std::fflush(stdout);
  std::cerr << "fatal: " << message << std::endl;
  std::_Exit(101);
}

// The session hands "device.browse" to the connection-scoped handler and every other request to
// a request task of its own.
SessionHooks request_handlers() {
  SessionHooks hooks;
  hooks.connection_scoped = handle_connection_scoped_message;
  hooks.datasource_request = handle_datasource_request;
  hooks.answers_without_waiting = answers_without_waiting;
  return hooks;
}

}  // namespace

int main(int argc, char** argv) {
  heap::configure();
  // With SIGPIPE ignored, a write to a closed pipe or socket fails with EPIPE instead of killing
  // the process.
  std::signal(SIGPIPE, SIG_IGN);

  CliOutcome parsed = parse_cli(argc, argv);
  if (!parsed.cli) return parsed.exit_code;
  Cli cli = std::move(*parsed.cli);

  auto ring = new_log_buffer();
  // Logging has to work before the policy is loaded, but the snapshot sender comes only with the
  // shared state. The writer therefore starts on a sender of its own, exchanged below by
  // set_ui_sender.
  RingBufferWriter writer(ring, UiSender(UiSnapshot{}));
  const char* no_color = std::getenv("NO_COLOR");
  // An unset or empty NO_COLOR keeps colour on; any other value, even "0", turns it off.
  bool colour = no_color == nullptr || no_color[0] == '\0';
  if (!log::install([writer](std::string_view line) { writer.write_all(line); }, colour)) {
    fatal("Unable to install global subscriber");
  }

  AllowList allow_list;
  auto config_dir = default_config_dir();
  auto policy_path = config_dir / kDevicePolicyFileName;
  DevicePolicy policy;
  if (auto loaded = load_device_policy(policy_path)) {
    policy = std::move(*loaded);
  } else {
    log::error(log::target::kMain, "Failed to load device policy; using empty (default) ceiling",
               {log::display("error", loaded.error().to_string())});
    policy = DevicePolicy::default_policy();
  }

  auto activity_path = activity_log_path_for(policy_path);
  // Kept in a named variable because the log call below receives a pointer to it; without a path
  // that pointer is null.
  std::string activity_str = activity_path ? activity_path->string() : std::string();
  log::info(log::target::kMain, "Resolved activity log path",
            {log::debug("path", log::debug_optional(activity_path ? &activity_str : nullptr))});

  // allow_list and policy are moved from here on; later code must go through shared.
  SharedState shared = SharedState::create(ring, std::move(allow_list), std::move(policy), activity_path);
  writer.set_ui_sender(shared.ui_snapshot);
  shared.publish_ui_snapshot();

  auto [command_sender, command_receiver] = CommandQueue::make();

  HubConfig hub_config = initial_hub_config_with_default_path(cli, config_dir / kHubConfigFileName);

  std::optional<std::string> stored_token;
  // The lock is held for the one keychain call; the failure is logged after it is released.
  auto token = shared.credential_store->with(
      [&](std::unique_ptr<CredentialStore>& store) { return store->get_token(hub_config.hub_name); });
  if (token) {
    stored_token = std::move(*token);
  } else {
    log::error(log::target::kMain, "Failed to read stored token from OS keychain; proceeding without one",
               {log::display("error", token.error().to_string())});
  }
  // A token from the command line wins over the stored one, which is used only when the former is
  // absent.
  std::optional<std::string> initial_token = cli.agent_token ? cli.agent_token : stored_token;

  try {
    // The thread gets its own copies of the arguments and is never joined, which is why the
    // process ends through _Exit below.
    std::thread(run_connection_manager, std::move(command_receiver), shared, request_handlers()).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn background connection-manager thread");
  }

  switch (auto_connect_decision(cli, stored_token.has_value(), initial_token.has_value())) {
    case AutoConnect::Nothing:
      break;
    case AutoConnect::Connect:
      command_sender.send(ConnectCommand{hub_config, initial_token});
      break;
    case AutoConnect::Warn:
      log::warn(log::target::kMain, kNoTokenWarning);
      break;
  }

  ui::launch(shared, command_sender, hub_config, initial_token);

  // The background thread may be anywhere: end the process without running static destructors under it.
  flush_standard_output(std::chrono::seconds(1));
  // Flushes all open output streams, since _Exit does not.
  std::fflush(nullptr);
  std::_Exit(0);
}
