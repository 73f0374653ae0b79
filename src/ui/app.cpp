#include "ui/app.hpp"

#include <limits>
#include <unordered_map>

#include "ui/page_format.hpp"
#include "ui/sections.hpp"

namespace riruza::ui {

App::App(AppContext context, PageTasks& tasks, std::function<void()> changed)
    : context_(std::move(context)), tasks_(tasks), changed_(std::move(changed)) {
  state_.connection.status = context_.shared.connection_status.get();
  copy_snapshot();
  DevicePolicy policy = context_.shared.snapshot_device_policy();
  PageState::Policy& p = state_.policy;
  p.root_paths = policy.root_paths;
  p.allowed_commands_text = join(policy.allowed_commands, ", ");
  for (std::size_t i = 0; i < kCapabilities.size(); ++i) {
    for (const auto& c : policy.capabilities) p.capability_flags[i] = p.capability_flags[i] || c == kCapabilities[i];
  }
  p.path_additions = policy.path_additions;
  const HubConfig& config = context_.hub_config;
  PageState::Hub& hub = state_.hub;
  hub.hub_name = config.hub_name;
  hub.hostname = config.hostname;
  hub.port_text = std::to_string(config.port);
  hub.use_tls = config.use_tls;
  hub.remote_mode = config.mode == ConnectionMode::Remote;
  state_.pairing.agent_token = context_.initial_token.value_or("");
  hub.picker_choice =
      config.hostname == HubConfig::default_config().hostname ? HubPickerOption::Cloud : HubPickerOption::Custom;
  hub.custom_hostname = hub.hostname;
  hub.custom_port_text = hub.port_text;
  hub.custom_use_tls = hub.use_tls;
}

void App::copy_snapshot() {
  UiSnapshot snapshot = context_.shared.ui_snapshot.get();
  state_.logs.lines = std::move(snapshot.log_lines);
  state_.data_sources.rows = std::move(snapshot.data_sources);
  // An entry keeps its row key for as long as it stays in the history, so that a click names the
  // entry its row showed. A new entry takes the key of an entry that left (oldest first). The previous
  // list still holds its entries here, so no address in `known` can belong to a new entry.
  PageState::Activity& activity = state_.activity;
  constexpr std::uint64_t kUnkeyed = std::numeric_limits<std::uint64_t>::max();
  std::size_t previous_size = activity.entries ? activity.entries->size() : 0;
  std::unordered_map<const ActivityLogEntry*, std::size_t> known;
  known.reserve(previous_size);
  for (std::size_t i = 0; i < previous_size; ++i) known.emplace((*activity.entries)[i].get(), i);
  std::vector<std::size_t> from;  // each entry's position in the previous list, or none
  from.reserve(snapshot.activity->size());
  std::size_t fresh = 0;
  for (const auto& entry : *snapshot.activity) {
    auto found = known.find(entry.get());
    if (found == known.end()) {
      from.push_back(previous_size);
      ++fresh;
      continue;
    }
    from.push_back(found->second);
    known.erase(found);  // an entry listed twice gets a key per listing
  }
  auto follow = [&](const std::vector<std::uint64_t>& previous) {
    std::vector<bool> kept(previous_size, false);
    std::vector<std::uint64_t> keys;
    keys.reserve(from.size());
    for (std::size_t at : from) {
      keys.push_back(at < previous_size ? previous[at] : kUnkeyed);
      if (at < previous_size) kept[at] = true;
    }
    std::size_t freed = 0;
    for (auto& key : keys) {
      if (key != kUnkeyed) continue;
      while (freed < previous_size && kept[freed]) ++freed;
      key = freed < previous_size ? previous[freed++] : activity.next_row_key++;
    }
    return keys;
  };
  // The page keeps a row element per slot key. While few entries arrive, a slot follows its entry
  // and the page moves the few rows that changed place. After a burst the listed entries have shifted
  // by as many rows, and the web process builds every moved row anew, at several times the cost of
  // rewriting a row's texts in place: the slots then stay where they are and show the entries that
  // now stand there.
  constexpr std::size_t kMoveCost = 4;
  std::vector<std::uint64_t> slots;
  if (fresh * kMoveCost > from.size()) {
    slots.reserve(from.size());
    for (std::size_t i = 0; i < from.size(); ++i) {
      slots.push_back(i < activity.slot_keys.size() ? activity.slot_keys[i] : activity.next_row_key++);
    }
  } else {
    slots = follow(activity.slot_keys);
  }
  activity.row_keys = follow(activity.row_keys);
  activity.slot_keys = std::move(slots);
  activity.entries = std::move(snapshot.activity);
}

void App::status_changed() {
  state_.connection.status = context_.shared.connection_status.get();
  changed();
}

void App::snapshot_changed() {
  copy_snapshot();
  changed();
  if (state_.logs.shown && state_.logs.auto_scroll) tasks_.run_script(std::string(kLogsScrollScript));
  if (state_.activity.auto_scroll) tasks_.run_script(std::string(kActivityScrollScript));
}

Node App::render() const {
  const PageState& s = state_;
  bool configuring = s.connection.device_config_open;
  Node page = el("div", "font-sans p-4 mx-auto bg-gray-50 dark:bg-gray-900 min-h-screen").attr("id", "main");
  page.add(connection_section(s));
  if (configuring) page.add(hub_section(s.hub)).add(pairing_section(s.pairing));
  page.add(data_sources_section(s.data_sources));
  if (configuring) page.add(policy_section(s.policy));
  return std::move(page).add(activity_section(s.activity, *s.data_sources.rows)).add(logs_section(s.logs));
}

}  // namespace riruza::ui
