#include "ui/app.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>

#include "core/pairing.hpp"
#include "ops/ansi.hpp"
#include "ui/page_format.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace riruza::ui {

namespace {

// Styles shared by the sections.
constexpr std::string_view kFrame =
    "bg-white dark:bg-gray-800 rounded-lg shadow p-4 mb-4 border border-gray-200 dark:border-gray-700";
constexpr std::string_view kHeading = "text-base font-semibold text-gray-900 dark:text-gray-100 mb-3";
constexpr std::string_view kHint = "text-xs text-gray-500 dark:text-gray-400";
constexpr std::string_view kPrimary =
    "px-3 py-1.5 rounded bg-blue-600 dark:bg-blue-500 text-white text-sm hover:bg-blue-700 dark:hover:bg-blue-600";
constexpr std::string_view kSecondary =
    "px-3 py-1.5 rounded bg-gray-200 dark:bg-gray-700 text-gray-800 dark:text-gray-200 text-sm hover:bg-gray-300 "
    "dark:hover:bg-gray-600";
constexpr std::string_view kFieldLabel = "block text-sm font-medium text-gray-700 dark:text-gray-300 mb-1";
constexpr std::string_view kTextField =
    "border border-gray-300 dark:border-gray-600 rounded px-2 py-1 text-sm w-full bg-white dark:bg-gray-800 "
    "text-gray-900 dark:text-gray-100";
constexpr std::string_view kLink = "text-sm text-blue-700 dark:text-blue-300 hover:underline";
constexpr std::string_view kRemoveButton =
    "px-2 py-1 text-xs rounded text-red-700 dark:text-red-300 hover:bg-red-50 dark:hover:bg-red-950";
constexpr std::string_view kShadedBox = "flex gap-2 mt-2 p-2 rounded bg-gray-100 dark:bg-gray-900";
constexpr std::string_view kCheckLabel = "flex items-center gap-1 text-xs text-gray-600 dark:text-gray-400 mb-2";
constexpr std::string_view kMuted = "text-gray-500 dark:text-gray-400";

constexpr std::string_view kLogsScrollScript =
    "const el = document.getElementById('norl-logs-scroll'); if (el) { el.scrollTop = el.scrollHeight; }";
constexpr std::string_view kActivityScrollScript =
    "const el = document.getElementById('norl-activity-scroll'); if (el) { el.scrollTop = el.scrollHeight; }";

std::string hint(std::string_view margin = {}) { return std::string(kHint) + std::string(margin); }

Node button(std::string_view style, std::string_view label, std::string_view action, std::string_view arg = {}) {
  return el("button", style).attr("type", "button").on("click", action, arg).add_text(label);
}

Node section(std::string_view key, std::string_view heading) {
  return el("section", kFrame).with_key(key).add(el("h2", kHeading).add_text(heading));
}

Node text_input(std::string_view style, std::string_view value, std::string_view action) {
  return el("input", style).attr("type", "text").attr("value", value).on("input", action);
}

Node checkbox(bool checked, std::string_view action, std::string_view arg = {}, std::string_view style = {}) {
  Node box = el("input").attr("type", "checkbox");
  if (!style.empty()) box.cls(style);
  return std::move(box).flag("checked", checked).on("change", action, arg);
}

// "label value" on one line, the label in the given weight.
Node detail_line(std::string_view label_class, std::string_view label, std::string_view value) {
  return el("div").add(el("span", label_class).add_text(label)).add_text(value);
}

std::optional<std::size_t> position_of(std::string_view arg) {
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), value);
  if (ec != std::errc() || end != arg.data() + arg.size() || arg.empty()) return std::nullopt;
  return value;
}

template <class T>
void toggle(std::set<T>& set, const T& item) {
  if (!set.erase(item)) set.insert(item);
}

}  // namespace

HubConfig applied_hub_config(const PageState& state) {
  HubConfig config;
  config.mode = state.remote_mode ? ConnectionMode::Remote : ConnectionMode::Local;
  config.hostname = state.hostname;
  config.port = parse_port_text(state.port_text).value_or(0);
  config.use_tls = state.use_tls;
  config.hub_name = state.hub_name;
  return config;
}

HubConfig picker_choice_hub_config(const PageState& state) {
  if (state.hub_picker_choice == HubPickerOption::Cloud) return HubConfig::default_config();
  HubConfig config;
  config.mode = ConnectionMode::Remote;
  config.hostname = state.custom_hostname;
  config.port = parse_port_text(state.custom_port_text).value_or(3162);
  config.use_tls = state.custom_use_tls;
  config.hub_name = "Custom";
  return config;
}

App::App(AppContext context, PageTasks& tasks, std::function<void()> changed)
    : context_(std::move(context)), tasks_(tasks), changed_(std::move(changed)) {
  PageState& s = state_;
  s.status = context_.shared.connection_status.get();
  copy_snapshot();
  DevicePolicy policy = context_.shared.snapshot_device_policy();
  s.root_paths = policy.root_paths;
  s.allowed_commands_text = join(policy.allowed_commands, ", ");
  for (std::size_t i = 0; i < kCapabilities.size(); ++i) {
    for (const auto& c : policy.capabilities) s.capability_flags[i] = s.capability_flags[i] || c == kCapabilities[i];
  }
  s.path_additions = policy.path_additions;
  const HubConfig& hub = context_.hub_config;
  s.hub_name = hub.hub_name;
  s.hostname = hub.hostname;
  s.port_text = std::to_string(hub.port);
  s.use_tls = hub.use_tls;
  s.remote_mode = hub.mode == ConnectionMode::Remote;
  s.agent_token = context_.initial_token.value_or("");
  s.hub_picker_choice =
      hub.hostname == HubConfig::default_config().hostname ? HubPickerOption::Cloud : HubPickerOption::Custom;
  s.custom_hostname = s.hostname;
  s.custom_port_text = s.port_text;
  s.custom_use_tls = s.use_tls;
}

void App::copy_snapshot() {
  UiSnapshot snapshot = context_.shared.ui_snapshot.get();
  state_.log_lines = std::move(snapshot.log_lines);
  state_.data_sources = std::move(snapshot.data_sources);
  // An entry keeps its row key for as long as it stays in the history, so that the page keeps the
  // rows of listed entries as they are. A new entry takes the key of an entry that left (oldest
  // first): at high rates the page then rewrites the texts of a row it has instead of building a row
  // per entry and dropping another. The previous list still holds its entries here, so no address in
  // `known` can belong to a new entry.
  constexpr std::uint64_t kUnkeyed = std::numeric_limits<std::uint64_t>::max();
  std::size_t previous_size = state_.activity ? state_.activity->size() : 0;
  std::unordered_map<const ActivityLogEntry*, std::size_t> known;
  known.reserve(previous_size);
  for (std::size_t i = 0; i < previous_size; ++i) known.emplace((*state_.activity)[i].get(), i);
  std::vector<bool> kept(previous_size, false);
  std::vector<std::uint64_t> keys;
  keys.reserve(snapshot.activity->size());
  for (const auto& entry : *snapshot.activity) {
    auto found = known.find(entry.get());
    if (found == known.end()) {
      keys.push_back(kUnkeyed);
      continue;
    }
    keys.push_back(activity_keys_[found->second]);
    kept[found->second] = true;
    known.erase(found);  // an entry listed twice gets a key per listing
  }
  std::size_t freed = 0;
  for (auto& key : keys) {
    if (key != kUnkeyed) continue;
    while (freed < previous_size && kept[freed]) ++freed;
    key = freed < previous_size ? activity_keys_[freed++] : next_activity_key_++;
  }
  state_.activity = std::move(snapshot.activity);
  activity_keys_ = std::move(keys);
}

std::optional<std::size_t> App::activity_position(std::string_view key) const {
  auto wanted = position_of(key);
  if (!wanted) return std::nullopt;
  auto found = std::find(activity_keys_.begin(), activity_keys_.end(), *wanted);
  if (found == activity_keys_.end()) return std::nullopt;
  return static_cast<std::size_t>(found - activity_keys_.begin());
}

void App::status_changed() {
  state_.status = context_.shared.connection_status.get();
  changed();
}

void App::snapshot_changed() {
  copy_snapshot();
  changed();
  if (state_.show_logs && state_.logs_auto_scroll) tasks_.run_script(std::string(kLogsScrollScript));
  if (state_.activity_auto_scroll) tasks_.run_script(std::string(kActivityScrollScript));
}

void App::handle(const PageEvent& event) {
  using Action = void (*)(App&, PageState&, const PageEvent&);
  auto row = [](const PageEvent& e) { return position_of(e.arg); };
  auto is_true = [](const PageEvent& e) { return e.value == "true"; };
  static const std::unordered_map<std::string_view, Action> actions = {
      // Connection
      {"start", [](App& app, PageState&, const PageEvent&) { app.start(); }},
      {"stop",
       [](App& app, PageState& s, const PageEvent&) {
         if (s.status != ConnectionStatus::Offline) app.context_.command_sender.send(StopCommand{});
       }},
      {"pair_device", [](App&, PageState& s, const PageEvent&) { s.device_config_open = true; }},
      {"toggle_device_config",
       [](App&, PageState& s, const PageEvent&) { s.device_config_open = !s.device_config_open; }},
      // Hub
      {"select_hub", [](App&, PageState& s, const PageEvent&) { s.hub_picker_open = true; }},
      {"choose_cloud", [](App&, PageState& s, const PageEvent&) { s.hub_picker_choice = HubPickerOption::Cloud; }},
      {"choose_custom", [](App&, PageState& s, const PageEvent&) { s.hub_picker_choice = HubPickerOption::Custom; }},
      {"custom_hostname", [](App&, PageState& s, const PageEvent& e) { s.custom_hostname = e.value; }},
      {"custom_port", [](App&, PageState& s, const PageEvent& e) { s.custom_port_text = e.value; }},
      {"custom_tls", [](App&, PageState& s, const PageEvent& e) { s.custom_use_tls = e.value == "true"; }},
      {"rescan",
       [](App&, PageState& s, const PageEvent&) { s.discovery_message = "Local hub discovery is not available yet."; }},
      {"toggle_advanced",
       [](App&, PageState& s, const PageEvent&) { s.advanced_options_open = !s.advanced_options_open; }},
      {"test_hub", [](App& app, PageState&, const PageEvent&) { app.test_hub(); }},
      {"apply_hub", [](App& app, PageState&, const PageEvent&) { app.apply_hub(); }},
      {"cancel_hub", [](App&, PageState& s, const PageEvent&) { s.hub_picker_open = false; }},
      // Pairing
      {"pairing_code", [](App&, PageState& s, const PageEvent& e) { s.pairing_code = e.value; }},
      {"agent_token", [](App&, PageState& s, const PageEvent& e) { s.agent_token = e.value; }},
      {"pair", [](App& app, PageState&, const PageEvent&) { app.pair(); }},
      // Device access policy
      {"new_root_path", [](App&, PageState& s, const PageEvent& e) { s.new_root_path = e.value; }},
      {"add_root",
       [](App&, PageState& s, const PageEvent&) {
         if (s.new_root_path.empty()) return;
         s.root_paths.push_back(RootPathOption{s.new_root_path, false, false});
         s.new_root_path.clear();
       }},
      {"browse", [](App& app, PageState&, const PageEvent&) { app.browse(); }},
      {"mode_list", [](App&, PageState& s, const PageEvent&) { s.bulk_edit_mode = false; }},
      {"mode_bulk", [](App&, PageState& s, const PageEvent&) { s.bulk_edit_mode = true; }},
      {"commands_text", [](App&, PageState& s, const PageEvent& e) { s.allowed_commands_text = e.value; }},
      {"new_command", [](App&, PageState& s, const PageEvent& e) { s.new_command = e.value; }},
      {"add_command", [](App& app, PageState&, const PageEvent&) { app.add_command(); }},
      {"new_path_addition", [](App&, PageState& s, const PageEvent& e) { s.new_path_addition = e.value; }},
      {"add_path_addition",
       [](App&, PageState& s, const PageEvent&) {
         if (s.new_path_addition.empty()) return;
         if (std::find(s.path_additions.begin(), s.path_additions.end(), s.new_path_addition) ==
             s.path_additions.end()) {
           s.path_additions.push_back(s.new_path_addition);
         }
         s.new_path_addition.clear();
       }},
      {"save_policy", [](App& app, PageState&, const PageEvent&) { app.save_policy(); }},
      // Views
      {"toggle_logs", [](App&, PageState& s, const PageEvent&) { s.show_logs = !s.show_logs; }},
      {"toggle_data_source", [](App&, PageState& s, const PageEvent& e) { toggle(s.expanded_data_sources, e.arg); }},
      // The row names its entry; what toggles is the position that entry holds now.
      {"toggle_activity",
       [](App& app, PageState& s, const PageEvent& e) {
         if (auto position = app.activity_position(e.arg)) toggle(s.expanded_activity, *position);
       }},
  };
  // Handlers that take a row position or a checkbox value.
  static const std::unordered_map<std::string_view, void (*)(App&, PageState&, std::size_t, bool)> row_actions = {
      {"root_follow_symlinks",
       [](App&, PageState& s, std::size_t i, bool on) {
         auto rows = s.root_paths;
         if (i >= rows.size()) return;
         rows[i].follow_symlinks = on;
         s.root_paths = std::move(rows);
       }},
      {"root_read_only",
       [](App&, PageState& s, std::size_t i, bool on) {
         auto rows = s.root_paths;
         if (i >= rows.size()) return;
         rows[i].read_only = on;
         s.root_paths = std::move(rows);
       }},
      {"remove_root",
       [](App&, PageState& s, std::size_t i, bool) {
         if (i < s.root_paths.size()) s.root_paths.erase(s.root_paths.begin() + static_cast<std::ptrdiff_t>(i));
       }},
      {"remove_command", [](App& app, PageState&, std::size_t i, bool) { app.remove_command(i); }},
      {"remove_path_addition",
       [](App&, PageState& s, std::size_t i, bool) {
         if (i < s.path_additions.size()) {
           s.path_additions.erase(s.path_additions.begin() + static_cast<std::ptrdiff_t>(i));
         }
       }},
      {"capability",
       [](App&, PageState& s, std::size_t i, bool on) {
         if (i < s.capability_flags.size()) s.capability_flags[i] = on;
       }},
  };
  static const std::unordered_map<std::string_view, bool PageState::*> switches = {
      {"activity_auto_scroll", &PageState::activity_auto_scroll},
      {"logs_auto_scroll", &PageState::logs_auto_scroll},
  };

  if (auto found = actions.find(event.action); found != actions.end()) {
    found->second(*this, state_, event);
  } else if (auto row_found = row_actions.find(event.action); row_found != row_actions.end()) {
    auto position = row(event);
    if (!position) return;
    row_found->second(*this, state_, *position, is_true(event));
  } else if (auto sw = switches.find(event.action); sw != switches.end()) {
    state_.*(sw->second) = is_true(event);
  } else {
    return;  // an action this page does not know changes nothing
  }
  changed();
}

// ---- Actions ---------------------------------------------------------------------------------------

void App::start() {
  std::string token = state_.agent_token;
  // The button is disabled in these cases; a click that raced the update is dropped the same way.
  if (token.empty() || state_.status == ConnectionStatus::Online) return;
  context_.command_sender.send(ConnectCommand{applied_hub_config(state_), std::move(token)});
}

void App::test_hub() {
  HubConfig config = picker_choice_hub_config(state_);
  std::string url = hub_http_origin(config) + "/api/v1/status";
  state_.hub_test_message = "Checking hub\u2026";
  tasks_.test_hub(std::move(url), [this](std::string message) {
    state_.hub_test_message = std::move(message);
    changed();
  });
}

void App::apply_hub() {
  HubConfig config = picker_choice_hub_config(state_);
  state_.hub_name = config.hub_name;
  state_.hostname = config.hostname;
  state_.port_text = std::to_string(config.port);
  state_.use_tls = config.use_tls;
  state_.remote_mode = config.mode == ConnectionMode::Remote;
  if (auto saved = save_hub_config(context_.config_dir / kHubConfigFileName, config); !saved) {
    state_.connection_message_is_error = true;
    state_.connection_message = "Failed to auto-save hub config: " + saved.error().to_string();
  }
  state_.hub_picker_open = false;
}

void App::pair() {
  // The button is disabled in these cases; a click that raced the update must not start a second exchange.
  if (state_.pairing_in_progress || text::trim_white_space(state_.pairing_code).empty()) return;
  HubConfig config = applied_hub_config(state_);
  state_.pairing_in_progress = true;
  tasks_.pair(config, state_.pairing_code, [this, config](Result<PairingExchangeResponse, std::string> outcome) {
    pairing_finished(config, std::move(outcome));
  });
}

void App::pairing_finished(const HubConfig& config, Result<PairingExchangeResponse, std::string> outcome) {
  if (!outcome) {
    state_.connection_message_is_error = true;
    state_.connection_message = "Pairing failed: " + outcome.error();
  } else {
    PairingExchangeResponse& reply = *outcome;
    auto stored = context_.shared.credential_store->with(
        [&](std::unique_ptr<CredentialStore>& store) { return store->store_token(config.hub_name, reply.token); });
    state_.agent_token = reply.token;
    if (stored) {
      state_.connection_message_is_error = false;
      state_.connection_message = "Paired successfully (connection " + reply.connection_id + ")";
    } else {
      state_.connection_message_is_error = true;
      state_.connection_message = "Paired successfully (connection " + reply.connection_id +
                                  "), but FAILED to save the token to the OS keychain: " + stored.error().to_string() +
                                  " -- you will need to re-pair after restarting.";
    }
    context_.command_sender.send(ConnectCommand{config, reply.token});
  }
  state_.pairing_in_progress = false;
  changed();
}

void App::browse() {
  tasks_.choose_folder([this](Result<std::optional<std::filesystem::path>, std::string> picked) {
    if (!picked) {
      state_.policy_message = "Folder picker unavailable (" + picked.error() + "); enter the path manually below.";
    } else if (auto value = picked_path_to_input_value(*picked)) {
      state_.new_root_path = std::move(*value);
    } else {
      return;  // cancelled
    }
    changed();
  });
}

void App::add_command() {
  std::string command(text::trim_white_space(state_.new_command));
  if (command.empty()) return;
  auto items = parse_command_list(state_.allowed_commands_text);
  if (std::find(items.begin(), items.end(), command) == items.end()) items.push_back(std::move(command));
  state_.allowed_commands_text = join(items, ", ");
  state_.new_command.clear();
}

void App::remove_command(std::size_t position) {
  auto items = parse_command_list(state_.allowed_commands_text);
  if (position < items.size()) items.erase(items.begin() + static_cast<std::ptrdiff_t>(position));
  state_.allowed_commands_text = join(items, ", ");
}

void App::save_policy() {
  DevicePolicy policy;
  policy.root_paths = state_.root_paths;
  policy.allowed_commands = parse_command_list(state_.allowed_commands_text);
  policy.capabilities.clear();
  for (std::size_t i = 0; i < kCapabilities.size(); ++i) {
    if (state_.capability_flags[i]) policy.capabilities.emplace_back(kCapabilities[i]);
  }
  policy.path_additions = state_.path_additions;
  context_.command_sender.send(UpdateDevicePolicyCommand{std::move(policy)});
  state_.policy_message = "Device access settings saved.";
}

// ---- Rendering -------------------------------------------------------------------------------------

Node App::render() const {
  Node page = el("div", "font-sans p-4 mx-auto bg-gray-50 dark:bg-gray-900 min-h-screen").attr("id", "main");
  page.add(connection_section());
  if (state_.device_config_open) page.add(hub_section()).add(pairing_section());
  page.add(data_sources_section());
  if (state_.device_config_open) page.add(policy_section());
  return std::move(page).add(activity_section()).add(logs_section());
}

Node App::connection_section() const {
  const PageState& s = state_;
  bool online = s.status == ConnectionStatus::Online;
  Node buttons = el("div", "flex flex-wrap gap-2")
                     .add(button(kPrimary, "Start", "start").flag("disabled", s.agent_token.empty() || online))
                     .add(button(kSecondary, "Stop", "stop").flag("disabled", s.status == ConnectionStatus::Offline));
  if (!online) buttons.add(button(kPrimary, "Pair Device", "pair_device"));

  Node summary = el("div")
                     .add(el("h2", kHeading).add_text("Connection"))
                     .add(el("div", "flex items-center text-sm text-gray-800 dark:text-gray-200")
                              .add(el("span", status_dot_class(s.status)))
                              .add_text(status_label(s.status)))
                     .add(el("p", hint(" mt-1")).add_text(s.hub_name + " \u00b7 " + s.hostname + ":" + s.port_text));

  Node out = el("section", kFrame)
                 .with_key("connection")
                 .add(el("div", "flex flex-wrap items-start justify-between gap-3")
                          .add(std::move(summary))
                          .add(std::move(buttons)));
  if (!s.connection_message.empty()) {
    out.add(el("p", s.connection_message_is_error ? "text-red-600 dark:text-red-400 text-sm mt-3"
                                                  : "text-green-700 dark:text-green-400 text-sm mt-3")
                .with_key("message")
                .add_text(s.connection_message));
  }
  return std::move(out).add(button(std::string(kLink) + " mt-3",
                                   s.device_config_open ? "Hide device configuration" : "Configure Device",
                                   "toggle_device_config")
                                .attr("aria-label", "Show or hide device configuration")
                                .with_key("device-config-toggle"));
}

Node App::hub_section() const {
  const PageState& s = state_;
  Node out = section("hub", "Hub");
  if (!s.hub_picker_open) {
    return std::move(out).add(el("div", "flex items-center justify-between")
                                  .with_key("summary")
                                  .add(el("div")
                                           .add(el("div", "text-sm text-gray-800 dark:text-gray-200")
                                                    .add_text(s.hub_name + " -- " + s.hostname + ":" + s.port_text))
                                           .add(el("div", kHint).add_text(s.use_tls ? "TLS enabled" : "TLS disabled")))
                                  .add(button(kSecondary, "Select Hub", "select_hub")));
  }
  bool cloud = s.hub_picker_choice == HubPickerOption::Cloud;
  auto radio = [](bool checked, std::string_view action) {
    return el("input", "mr-1")
        .attr("type", "radio")
        .attr("name", "hub-picker-option")
        .flag("checked", checked)
        .on("change", action);
  };
  constexpr std::string_view kBox = "mb-3 rounded border border-gray-200 dark:border-gray-700 p-3";
  out.add(el("div", kBox)
              .with_key("cloud")
              .add(el("label", "flex items-center text-sm text-gray-700 dark:text-gray-300")
                       .add(radio(cloud, "choose_cloud"))
                       .add_text("QX Cloud (default)"))
              .add(el("p", hint(" mt-1")).add_text("Official QX Cloud hub.")));
  if (s.advanced_options_open) {
    out.add(el("div", kBox)
                .with_key("custom")
                .add(el("label", "flex items-center text-sm text-gray-700 dark:text-gray-300 mb-3")
                         .add(radio(!cloud, "choose_custom"))
                         .add_text("Custom hub"))
                .add(el("div", "mb-2")
                         .add(el("label", kFieldLabel).add_text("Hostname"))
                         .add(text_input(kTextField, s.custom_hostname, "custom_hostname")))
                .add(el("div", "mb-2")
                         .add(el("label", kFieldLabel).add_text("Port"))
                         .add(text_input(kTextField, s.custom_port_text, "custom_port")))
                .add(el("label", "flex items-center text-sm text-gray-700 dark:text-gray-300")
                         .add(checkbox(s.custom_use_tls, "custom_tls", {}, "mr-2"))
                         .add_text("Use TLS")));
  }
  out.add(button(std::string(kLink) + " mb-3 mr-4", "Re-scan for local hubs", "rescan").with_key("rescan"))
      .add(button(std::string(kLink) + " mb-3", s.advanced_options_open ? "Hide advanced options" : "Advanced options",
                  "toggle_advanced")
               .attr("aria-expanded", s.advanced_options_open ? "true" : "false")
               .with_key("advanced"));
  if (!s.discovery_message.empty()) {
    out.add(el("p", hint(" mb-3")).with_key("discovery").add_text(s.discovery_message));
  }
  if (cloud) {
    HubConfig fixed = HubConfig::default_config();
    out.add(el("p", hint(" mb-3"))
                .with_key("fixed")
                .add_text("Fixed: " + fixed.hostname + ":" + std::to_string(fixed.port) + " (TLS)"));
  }
  if (!s.hub_test_message.empty()) {
    out.add(
        el("p", "text-sm text-gray-700 dark:text-gray-300 mb-2").with_key("test-message").add_text(s.hub_test_message));
  }
  return std::move(out).add(el("div", "flex gap-2 mt-2")
                                .with_key("actions")
                                .add(button(kSecondary, "Test Hub", "test_hub"))
                                .add(button(kPrimary, "Apply / Switch Hub", "apply_hub"))
                                .add(button(kSecondary, "Cancel", "cancel_hub")));
}

Node App::pairing_section() const {
  const PageState& s = state_;
  bool can_pair = !s.pairing_in_progress && !text::trim_white_space(s.pairing_code).empty();
  return section("pair", "Pair device")
      .add(el("div", "mb-3")
               .add(el("label", kFieldLabel).add_text("Pairing code"))
               .add(el("div", "flex gap-2")
                        .add(text_input(kTextField, s.pairing_code, "pairing_code"))
                        .add(button(kSecondary, s.pairing_in_progress ? "Pairing\u2026" : "Pair", "pair")
                                 .flag("disabled", !can_pair))))
      .add(el("details", "mt-3")
               .add(el("summary", "cursor-pointer text-sm text-gray-700 dark:text-gray-300")
                        .add_text("Advanced: use an agent token"))
               .add(el("div", "mt-2")
                        .add(el("label", kFieldLabel).add_text("Agent token"))
                        .add(el("input", kTextField)
                                 .attr("type", "password")
                                 .attr("value", s.agent_token)
                                 .on("input", "agent_token"))))
      .add(el("p", hint(" mt-2"))
               .add_text("Use a pairing code to connect this device. An agent token is available only for recovery or "
                         "administrator-provided access."));
}

Node App::data_sources_section() const {
  Node list = el("div", "space-y-2");
  for (const auto& row : *state_.data_sources) {
    bool open = state_.expanded_data_sources.count(row.ds_connection_id) > 0;
    Node box = el("div", "rounded border border-gray-200 dark:border-gray-700").with_key(row.ds_connection_id);
    box.add(el("button", "w-full flex items-center gap-2 px-3 py-2 text-left")
                .attr("type", "button")
                .attr("title", "Show data source details")
                .attr("aria-expanded", open ? "true" : "false")
                .on("click", "toggle_data_source", row.ds_connection_id)
                .add(el("span", "w-4 shrink-0 text-gray-500 dark:text-gray-400").add_text(open ? "\u25be" : "\u25b8"))
                .add(el("div", "flex-1 min-w-0")
                         .add(el("div", "text-sm text-gray-900 dark:text-gray-100 truncate")
                                  .add_text(utf8::lossy(row.root_path.native())))
                         .add(el("div", "text-xs text-gray-500 dark:text-gray-400 truncate")
                                  .add_text(row.workspace_name + " \u00b7 " + row.project_label)))
                .add(row.disabled ? el("span", "text-xs text-red-700 dark:text-red-300").add_text("Unavailable")
                                  : el("span", "text-xs text-green-700 dark:text-green-300").add_text("Available")));
    if (open) {
      constexpr std::string_view kLabel = "font-medium";
      Node details = el("div",
                        "border-t border-gray-200 dark:border-gray-700 px-3 py-2 space-y-1 text-sm text-gray-800 "
                        "dark:text-gray-200")
                         .add(detail_line(kLabel, "Data source: ", row.display_name))
                         .add(detail_line(kLabel, "Connection ID: ", row.ds_connection_id))
                         .add(detail_line(kLabel, "Allowed commands: ",
                                          row.allowed_commands.empty() ? "None" : join(row.allowed_commands, ", ")));
      if (row.disabled_reason) {
        details.add(el("div", "text-red-700 dark:text-red-300").add_text("Status detail: " + *row.disabled_reason));
      }
      box.add(std::move(details));
    }
    list.add(std::move(box));
  }
  return section("data-sources", "Connected data sources")
      .add(el("p", hint(" mb-3"))
               .add_text("Connections available to this device. Select a row to view its access details."))
      .add(std::move(list));
}

Node App::policy_section() const {
  const PageState& s = state_;
  constexpr std::string_view kTable = "w-full text-sm";
  constexpr std::string_view kHeadCell = "text-left font-medium text-gray-700 dark:text-gray-300 py-1";
  constexpr std::string_view kCell = "py-1 text-gray-900 dark:text-gray-100";

  Node roots = el("tbody");
  for (std::size_t i = 0; i < s.root_paths.size(); ++i) {
    const auto& root = s.root_paths[i];
    std::string pos = std::to_string(i);
    roots.add(el("tr")
                  .add(el("td", std::string(kCell) + " break-all").add_text(utf8::lossy(root.path)))
                  .add(el("td", kCell).add(checkbox(root.follow_symlinks, "root_follow_symlinks", pos)))
                  .add(el("td", kCell).add(checkbox(root.read_only, "root_read_only", pos)))
                  .add(el("td", kCell)
                           .add(button(kRemoveButton, "\u00d7", "remove_root", pos)
                                    .attr("title", "Remove root path")
                                    .attr("aria-label", "Remove root path"))));
  }
  Node roots_block = el("div", "mb-4")
                         .add(el("label", kFieldLabel).add_text("Root paths"))
                         .add(el("table", kTable)
                                  .add(el("thead").add(el("tr")
                                                           .add(el("th", kHeadCell).add_text("Path"))
                                                           .add(el("th", kHeadCell).add_text("Follow symlinks"))
                                                           .add(el("th", kHeadCell).add_text("Read-only"))
                                                           .add(el("th", kHeadCell))))
                                  .add(std::move(roots)))
                         .add(el("div", kShadedBox)
                                  .add(text_input(kTextField, s.new_root_path, "new_root_path")
                                           .attr("placeholder", "New root path (e.g. /Users/me/projects)"))
                                  .add(button(kSecondary, "Browse\u2026", "browse"))
                                  .add(button(kSecondary, "Add root path", "add_root")));

  Node commands_block =
      el("div", "mb-4")
          .add(
              el("div", "flex items-center justify-between mb-1")
                  .add(el("label", "text-sm font-medium text-gray-700 dark:text-gray-300").add_text("Allowed commands"))
                  .add(el("div", "flex gap-1")
                           .add(button(s.bulk_edit_mode ? kSecondary : kPrimary, "List", "mode_list"))
                           .add(button(s.bulk_edit_mode ? kPrimary : kSecondary, "Bulk edit", "mode_bulk"))));
  if (!s.bulk_edit_mode) {
    Node chips = el("div", "flex flex-wrap gap-2 mb-2").with_key("chips");
    auto items = parse_command_list(s.allowed_commands_text);
    for (std::size_t i = 0; i < items.size(); ++i) {
      chips.add(el("span",
                   "inline-flex items-center gap-1 px-2 py-0.5 rounded-full bg-blue-100 dark:bg-blue-900 text-blue-800 "
                   "dark:text-blue-200 text-xs")
                    .add_text(items[i])
                    .add(el("button", "hover:text-red-600 dark:hover:text-red-300")
                             .attr("type", "button")
                             .attr("title", "Remove")
                             .on("click", "remove_command", std::to_string(i))
                             .add_text("\u00d7")));
    }
    commands_block.add(std::move(chips))
        .add(
            el("div", "flex gap-2")
                .with_key("add-command")
                .add(
                    text_input(kTextField, s.new_command, "new_command").attr("placeholder", "Add a command (e.g. ls)"))
                .add(button(kSecondary, "Add", "add_command")));
  } else {
    commands_block
        .add(el("textarea", std::string(kTextField) + " h-24 font-mono")
                 .with_key("bulk")
                 .attr("placeholder", "One command per line (commas also accepted)")
                 .attr("value", s.allowed_commands_text)
                 .on("input", "commands_text"))
        .add(el("p", hint(" mt-1"))
                 .with_key("bulk-hint")
                 .add_text("One command per line, or comma-separated -- both are accepted."));
  }

  Node additions = el("tbody");
  for (std::size_t i = 0; i < s.path_additions.size(); ++i) {
    additions.add(el("tr")
                      .add(el("td", std::string(kCell) + " break-all").add_text(s.path_additions[i]))
                      .add(el("td", kCell)
                               .add(button(kRemoveButton, "\u00d7", "remove_path_addition", std::to_string(i))
                                        .attr("title", "Remove path addition")
                                        .attr("aria-label", "Remove path addition"))));
  }
  Node additions_block =
      el("div", "mb-4")
          .add(el("label", kFieldLabel).add_text("Path additions"))
          .add(el("p", hint(" mb-2")).add_text("Folders to look in when using allowed commands."))
          .add(el("table", kTable)
                   .add(el("thead").add(
                       el("tr").add(el("th", kHeadCell).add_text("Directory")).add(el("th", kHeadCell))))
                   .add(std::move(additions)))
          .add(el("div", kShadedBox)
                   .add(text_input(kTextField, s.new_path_addition, "new_path_addition")
                            .attr("placeholder", "New path addition (e.g. /opt/homebrew/bin)"))
                   .add(button(kSecondary, "Add path addition", "add_path_addition")));

  Node capabilities = el("div", "flex flex-wrap gap-3");
  for (std::size_t i = 0; i < kCapabilities.size(); ++i) {
    capabilities.add(el("label", "flex items-center gap-1 text-sm text-gray-700 dark:text-gray-300")
                         .add(checkbox(s.capability_flags[i], "capability", std::to_string(i)))
                         .add_text(kCapabilities[i]));
  }

  Node out =
      section("policy", "Device access policy")
          .add(el("p", hint(" mb-3"))
                   .add_text("These settings define what this device can share. Connected workspaces can use a "
                             "narrower set of permissions."))
          .add(std::move(roots_block))
          .add(std::move(commands_block))
          .add(std::move(additions_block))
          .add(el("div", "mb-4").add(el("label", kFieldLabel).add_text("Capabilities")).add(std::move(capabilities)));
  if (!s.policy_message.empty()) {
    out.add(
        el("p", "text-sm text-gray-700 dark:text-gray-300 mb-2").with_key("policy-message").add_text(s.policy_message));
  }
  return std::move(out).add(button(kPrimary, "Save device access settings", "save_policy").with_key("save"));
}

Node App::activity_section() const {
  const PageState& s = state_;
  Node box = el("div", "flex flex-col gap-0.5 max-h-[300px] overflow-y-auto").attr("id", "norl-activity-scroll");
  const auto& entries = *s.activity;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ActivityLogEntry& entry = *entries[i];
    bool open = s.expanded_activity.count(i) > 0;
    std::string target = entry.target_path.value_or("");
    Node status = entry.outcome.success ? el("span", "text-green-700 dark:text-green-400").add_text("success")
                                        : el("span", "text-red-700 dark:text-red-400")
                                              .add_text("error (" + std::to_string(entry.outcome.code) + ")");
    Node header = el("div", "flex items-center gap-2 px-2 py-1 cursor-pointer hover:bg-gray-100 dark:hover:bg-gray-700")
                      .on("click", "toggle_activity", std::to_string(activity_keys_[i]))
                      .add(el("span", "w-4 shrink-0 text-center select-none text-gray-500 dark:text-gray-400")
                               .add_text(open ? "\u25be" : "\u25b8"))
                      .add(el("span", "shrink-0 whitespace-nowrap text-gray-500 dark:text-gray-400")
                               .add_text(format_datetime_short(entry.timestamp)))
                      .add(el("span", "max-w-[12rem] truncate text-gray-900 dark:text-gray-100").add_text(entry.method))
                      .add(el("span", "flex-1 min-w-0 truncate text-gray-700 dark:text-gray-300")
                               .attr("title", target)
                               .add_text(truncate_path_display(target, 40)))
                      .add(el("span", "shrink-0 whitespace-nowrap text-right text-gray-500 dark:text-gray-400")
                               .add_text(format_duration(entry.duration_ms)))
                      .add(el("span", "shrink-0 whitespace-nowrap text-right").add(std::move(status)));
    Node row = el("div", "border border-gray-200 dark:border-gray-700 rounded text-xs")
                   .with_key(std::to_string(activity_keys_[i]));
    row.add(std::move(header));
    if (open) {
      constexpr std::string_view kLabel = "font-semibold";
      std::string source = entry.ds_connection_id;
      for (const auto& ds : *s.data_sources) {
        if (ds.ds_connection_id == entry.ds_connection_id) {
          source = ds.display_name;
          break;
        }
      }
      Node details =
          el("div",
             "border-t border-gray-200 dark:border-gray-700 bg-gray-50 dark:bg-gray-900 p-2 space-y-1 text-gray-800 "
             "dark:text-gray-200")
              .add(detail_line(kLabel, "Data source: ", source))
              .add(detail_line(kLabel, "User: ", acting_user_text(entry.acting_user)))
              .add(detail_line(kLabel, "Full path: ", target.empty() ? "(none)" : target));
      if (!entry.outcome.success) {
        details.add(el("div", "text-red-700 dark:text-red-400")
                        .add(el("span", kLabel).add_text("Error detail: "))
                        .add_text(entry.outcome.message));
      }
      details.add(el("div", kLabel).add_text("Params:"))
          .add(el("pre",
                  "bg-white dark:bg-gray-800 border border-gray-200 dark:border-gray-700 rounded p-2 "
                  "overflow-x-auto")
                   .add_text(params_text(entry.params)));
      row.add(std::move(details));
    }
    box.add(std::move(row));
  }
  return section("activity", "Activity log")
      .add(el("p", hint(" mb-2")).add_text("Recent requests handled by this device. Select a row for details."))
      .add(el("label", kCheckLabel)
               .add(checkbox(s.activity_auto_scroll, "activity_auto_scroll"))
               .add_text("Auto-scroll to bottom"))
      .add(std::move(box));
}

Node App::logs_section() const {
  const PageState& s = state_;
  Node out =
      el("section", kFrame)
          .with_key("logs")
          .add(el("div", "flex items-center justify-between")
                   .add(el("h2", kHeading).add_text("Logs"))
                   .add(button(kSecondary, s.show_logs ? "Hide logs" : "Show logs", "toggle_logs")))
          .add(el("p", hint(" mb-2")).add_text("Technical connection details for troubleshooting. Hidden by default."));
  if (!s.show_logs) return out;
  Node lines = el("div", "h-64 overflow-y-scroll bg-gray-100 dark:bg-gray-900 font-mono text-xs p-2 rounded")
                   .attr("id", "norl-logs-scroll")
                   .with_key("lines");
  // Lines are keyed by their text, so that when the ring drops its oldest line the page keeps the
  // others where they are instead of rewriting every row. The count makes equal keys distinct.
  std::unordered_map<std::size_t, std::size_t> seen;
  for (const auto& line : *s.log_lines) {
    std::size_t hash = std::hash<std::string>{}(line);
    Node row = el("div").with_key(std::to_string(hash) + "." + std::to_string(seen[hash]++));
    for (const auto& segment : parse_ansi_line(line)) {
      row.add(el("span", segment.effective_class("dark:text-green-400 text-green-600")).add_text(segment.text));
    }
    lines.add(std::move(row));
  }
  return std::move(out)
      .add(el("label", kCheckLabel)
               .with_key("auto-scroll")
               .add(checkbox(s.logs_auto_scroll, "logs_auto_scroll"))
               .add_text("Auto-scroll to bottom"))
      .add(std::move(lines));
}

}  // namespace riruza::ui
