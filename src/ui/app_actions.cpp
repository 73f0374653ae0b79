/*
 * Carries out the page actions that reach beyond a single field. Each handler works on state_, and
 * some also send a command to the core or start a PageTasks job. A job's callback arrives later,
 * updates state_ again and calls changed() itself, which the direct part of a handler does not do.
 * Callbacks capture `this`, so the App must outlive its pending jobs.
 */
#include <algorithm>
#include <utility>

#include "core/pairing.hpp"
#include "ui/app.hpp"
#include "ui/page_format.hpp"
#include "util/text.hpp"

namespace riruza::ui {

void App::start() {
  std::string token = state_.pairing.agent_token;
  // The button is disabled in these cases; a click that raced the update is dropped the same way.
  if (token.empty() || state_.connection.status == ConnectionStatus::Online) return;
  // The local copy of the token is moved away; the page state keeps its own for a later start.
  context_.command_sender.send(ConnectCommand{applied_hub_config(state_.hub), std::move(token)});
}

void App::stop() {
  // Only Offline blocks a stop and only Online blocks a start, so any status in between accepts
  // both.
  if (state_.connection.status != ConnectionStatus::Offline) context_.command_sender.send(StopCommand{});
}

void App::test_hub() {
  // Built from the picker's current choice, so a hub can be tried before it is applied.
  HubConfig config = picker_choice_hub_config(state_.hub);
  std::string url = hub_http_origin(config) + "/api/v1/status";
  state_.hub.test_message = "Checking hub\u2026";
  tasks_.test_hub(std::move(url), [this](std::string message) {
    state_.hub.test_message = std::move(message);
    changed();
  });
}

void App::apply_hub() {
  HubConfig config = picker_choice_hub_config(state_.hub);
  state_.hub.hub_name = config.hub_name;
  state_.hub.hostname = config.hostname;
  state_.hub.port_text = std::to_string(config.port);
  state_.hub.use_tls = config.use_tls;
  state_.hub.remote_mode = config.mode == ConnectionMode::Remote;
  // The page state is updated before the write, so a failed save still leaves the choice in force
  // for this run, and the picker closes either way.
  if (auto saved = save_hub_config(context_.config_dir / kHubConfigFileName, config); !saved) {
    state_.connection.message_is_error = true;
    state_.connection.message = "Failed to auto-save hub config: " + saved.error().to_string();
  }
  state_.hub.picker_open = false;
}

void App::pair() {
  // The button is disabled in these cases; a click that raced the update must not start a second exchange.
  if (state_.pairing.in_progress || text::trim_white_space(state_.pairing.code).empty()) return;
  HubConfig config = applied_hub_config(state_.hub);
  // Set before the job starts, so a second click is dropped by the check above until
  // pairing_finished() clears it.
  state_.pairing.in_progress = true;
  // The config is captured by value: hub settings applied during the exchange must not change
  // which hub the token is stored under or used with.
  tasks_.pair(config, state_.pairing.code, [this, config](Result<PairingExchangeResponse, std::string> outcome) {
    pairing_finished(config, std::move(outcome));
  });
}

void App::pairing_finished(const HubConfig& config, Result<PairingExchangeResponse, std::string> outcome) {
  if (!outcome) {
    state_.connection.message_is_error = true;
    state_.connection.message = "Pairing failed: " + outcome.error();
  } else {
    PairingExchangeResponse& reply = *outcome;
    auto stored = context_.shared.credential_store->with(
        [&](std::unique_ptr<CredentialStore>& store) { return store->store_token(config.hub_name, reply.token); });
    // Kept whether or not the keychain accepted it. A failed save affects only the message; the
    // connect command below is still sent, and start() can reuse the token during this run.
    state_.pairing.agent_token = reply.token;
    if (stored) {
      state_.connection.message_is_error = false;
      state_.connection.message = "Paired successfully (connection " + reply.connection_id + ")";
    } else {
      state_.connection.message_is_error = true;
      state_.connection.message = "Paired successfully (connection " + reply.connection_id +
                                  "), but FAILED to save the token to the OS keychain: " + stored.error().to_string() +
                                  " -- you will need to re-pair after restarting.";
    }
    context_.command_sender.send(ConnectCommand{config, reply.token});
  }
  // Cleared after success and failure alike, otherwise pair() would ignore every later click.
  state_.pairing.in_progress = false;
  changed();
}

void App::browse() {
  tasks_.choose_folder([this](Result<std::optional<std::filesystem::path>, std::string> picked) {
    if (!picked) {
      state_.policy.message = "Folder picker unavailable (" + picked.error() + "); enter the path manually below.";
    } else if (auto value = picked_path_to_input_value(*picked)) {
      // Only fills the input field; the path is not added to the policy's roots here.
      state_.policy.new_root_path = std::move(*value);
    } else {
      return;  // cancelled
    }
    changed();
  });
}

void App::add_command() {
  std::string command(text::trim_white_space(state_.policy.new_command));
  if (command.empty()) return;
  auto items = parse_command_list(state_.policy.allowed_commands_text);
  // With items "git" and "ls", entering " ls " is trimmed, found and not added again, yet the
  // input is still cleared.
  if (std::find(items.begin(), items.end(), command) == items.end()) items.push_back(std::move(command));
  state_.policy.allowed_commands_text = join(items, ", ");
  state_.policy.new_command.clear();
}

void App::remove_command(std::size_t position) {
  auto items = parse_command_list(state_.policy.allowed_commands_text);
  // `position` indexes the parsed list. With two items, position 2 is out of range and removes
  // nothing.
  if (position < items.size()) items.erase(items.begin() + static_cast<std::ptrdiff_t>(position));
  state_.policy.allowed_commands_text = join(items, ", ");
}

void App::save_policy() {
  DevicePolicy policy;
  policy.root_paths = state_.policy.root_paths;
  policy.allowed_commands = parse_command_list(state_.policy.allowed_commands_text);
  // Drops whatever a default-constructed policy may contain, so that just the ticked capabilities
  // are sent. Flag i stands for kCapabilities[i], the same pairing the constructor uses to set the
  // flags.
  policy.capabilities.clear();
  for (std::size_t i = 0; i < kCapabilities.size(); ++i) {
    if (state_.policy.capability_flags[i]) policy.capabilities.emplace_back(kCapabilities[i]);
  }
  policy.path_additions = state_.policy.path_additions;
  context_.command_sender.send(UpdateDevicePolicyCommand{std::move(policy)});
  state_.policy.message = "Device access settings saved.";
}

}  // namespace riruza::ui
