/*
 * Turns a page event into a change of state_ or a call on App. App::handle looks the action name
 * up in three static tables: plain actions that get the whole event, row actions that get a parsed
 * position and a bool, and switches that give back a reference to a bool. Positions arrive as text
 * and go through position_of; the row handlers check them against the current list or pass them on
 * to App. Once an action is found and its position, if it needs one, has parsed, changed() runs
 * last, after the state has its new values.
 */
#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "ui/app.hpp"

namespace riruza::ui {

namespace {

// Accepts a whole decimal number and nothing else. "12" gives 12; "12a" stops before the end, "-1"
// and "" have no digit to start with, and a number too large for size_t sets ec, so these give
// none.
std::optional<std::size_t> position_of(std::string_view arg) {
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), value);
  if (ec != std::errc() || end != arg.data() + arg.size() || arg.empty()) return std::nullopt;
  return value;
}

// erase returns how many items it removed, so 0 means the item was absent and is inserted now. T
// is deduced from both arguments, so the item must have exactly the set's element type.
template <class T>
void toggle(std::set<T>& set, const T& item) {
  if (!set.erase(item)) set.insert(item);
}

// Where the activity row with this key sits now, if its entry is still listed.
std::optional<std::size_t> activity_position(const PageState::Activity& activity, std::string_view key) {
  // The key is a number that stands for the entry, not a position. With row_keys {50, 42, 41}, key
  // "42" gives position 1, and key "7" gives none.
  auto wanted = position_of(key);
  if (!wanted) return std::nullopt;
  auto found = std::find(activity.row_keys.begin(), activity.row_keys.end(), *wanted);
  if (found == activity.row_keys.end()) return std::nullopt;
  return static_cast<std::size_t>(found - activity.row_keys.begin());
}

}  // namespace

void App::handle(const PageEvent& event) {
  using Action = void (*)(App&, PageState&, const PageEvent&);
  // The argument is parsed only for the row actions; the other two tables take it as text or
  // ignore it.
  auto row = [](const PageEvent& e) { return position_of(e.arg); };
  // Only the exact text "true" means on; "", "on" and "True" all mean off. custom_tls spells the
  // comparison out because a lambda that captures nothing cannot use this local.
  auto is_true = [](const PageEvent& e) { return e.value == "true"; };
  // Built once, on the first call. The keys are views of string literals, which live as long as
  // the program, and the lambdas capture nothing, so that they convert to plain function pointers.
  // App and state are therefore passed in on each call. Text inputs are stored just as typed, the
  // port included.
  static const std::unordered_map<std::string_view, Action> actions = {
      // Connection
      {"start", [](App& app, PageState&, const PageEvent&) { app.start(); }},
      {"stop", [](App& app, PageState&, const PageEvent&) { app.stop(); }},
      {"pair_device", [](App&, PageState& s, const PageEvent&) { s.connection.device_config_open = true; }},
      {"toggle_device_config",
       [](App&, PageState& s, const PageEvent&) {
         // Two of these events cancel out, whereas pair_device leaves the flag true however often
         // it comes.
         s.connection.device_config_open = !s.connection.device_config_open;
       }},
      // Hub
      {"select_hub", [](App&, PageState& s, const PageEvent&) { s.hub.picker_open = true; }},
      {"choose_cloud", [](App&, PageState& s, const PageEvent&) { s.hub.picker_choice = HubPickerOption::Cloud; }},
      {"choose_custom", [](App&, PageState& s, const PageEvent&) { s.hub.picker_choice = HubPickerOption::Custom; }},
      {"custom_hostname", [](App&, PageState& s, const PageEvent& e) { s.hub.custom_hostname = e.value; }},
      {"custom_port", [](App&, PageState& s, const PageEvent& e) { s.hub.custom_port_text = e.value; }},
      {"custom_tls", [](App&, PageState& s, const PageEvent& e) { s.hub.custom_use_tls = e.value == "true"; }},
      {"rescan", [](App&, PageState& s,
                    const PageEvent&) { s.hub.discovery_message = "Local hub discovery is not available yet."; }},
      {"toggle_advanced",
       [](App&, PageState& s, const PageEvent&) { s.hub.advanced_options_open = !s.hub.advanced_options_open; }},
      {"test_hub", [](App& app, PageState&, const PageEvent&) { app.test_hub(); }},
      {"apply_hub", [](App& app, PageState&, const PageEvent&) { app.apply_hub(); }},
      {"cancel_hub", [](App&, PageState& s, const PageEvent&) { s.hub.picker_open = false; }},
      // Pairing
      {"pairing_code", [](App&, PageState& s, const PageEvent& e) { s.pairing.code = e.value; }},
      {"agent_token", [](App&, PageState& s, const PageEvent& e) { s.pairing.agent_token = e.value; }},
      {"pair", [](App& app, PageState&, const PageEvent&) { app.pair(); }},
      // Device access policy
      {"new_root_path", [](App&, PageState& s, const PageEvent& e) { s.policy.new_root_path = e.value; }},
      {"add_root",
       [](App&, PageState& s, const PageEvent&) {
         // An empty input adds no row. Otherwise the path is copied into the new row, with both
         // booleans false, before the input is cleared; clearing first would add an empty path.
         if (s.policy.new_root_path.empty()) return;
         s.policy.root_paths.push_back(RootPathOption{s.policy.new_root_path, false, false});
         s.policy.new_root_path.clear();
       }},
      {"browse", [](App& app, PageState&, const PageEvent&) { app.browse(); }},
      {"mode_list", [](App&, PageState& s, const PageEvent&) { s.policy.bulk_edit_mode = false; }},
      {"mode_bulk", [](App&, PageState& s, const PageEvent&) { s.policy.bulk_edit_mode = true; }},
      {"commands_text", [](App&, PageState& s, const PageEvent& e) { s.policy.allowed_commands_text = e.value; }},
      {"new_command", [](App&, PageState& s, const PageEvent& e) { s.policy.new_command = e.value; }},
      {"add_command", [](App& app, PageState&, const PageEvent&) { app.add_command(); }},
      {"new_path_addition", [](App&, PageState& s, const PageEvent& e) { s.policy.new_path_addition = e.value; }},
      {"add_path_addition",
       [](App&, PageState& s, const PageEvent&) {
         if (s.policy.new_path_addition.empty()) return;
         // A path already in the list is not added again, but the input is still cleared, just as
         // after an add.
         if (std::find(s.policy.path_additions.begin(), s.policy.path_additions.end(), s.policy.new_path_addition) ==
             s.policy.path_additions.end()) {
           s.policy.path_additions.push_back(s.policy.new_path_addition);
         }
         s.policy.new_path_addition.clear();
       }},
      {"save_policy", [](App& app, PageState&, const PageEvent&) { app.save_policy(); }},
      // Views
      {"toggle_logs", [](App&, PageState& s, const PageEvent&) { s.logs.shown = !s.logs.shown; }},
      {"toggle_data_source", [](App&, PageState& s, const PageEvent& e) { toggle(s.data_sources.expanded, e.arg); }},
      // The row names its entry; what toggles is the position that entry holds now.
      {"toggle_activity",
       [](App&, PageState& s, const PageEvent& e) {
         // A key whose entry has left the list gives no position, so a late click leaves the
         // expanded set as it was.
         if (auto position = activity_position(s.activity, e.arg)) toggle(s.activity.expanded, *position);
       }},
  };
  // Handlers that take a row position or a checkbox value.
  static const std::unordered_map<std::string_view, void (*)(App&, PageState&, std::size_t, bool)> row_actions = {
      {"root_follow_symlinks",
       [](App&, PageState& s, std::size_t i, bool on) {
         auto rows = s.policy.root_paths;
         // The position comes from the page and may be past the end: with two rows, 2 is turned
         // away here, and the stored list is not replaced.
         if (i >= rows.size()) return;
         rows[i].follow_symlinks = on;
         s.policy.root_paths = std::move(rows);
       }},
      {"root_read_only",
       [](App&, PageState& s, std::size_t i, bool on) {
         auto rows = s.policy.root_paths;
         if (i >= rows.size()) return;
         rows[i].read_only = on;
         s.policy.root_paths = std::move(rows);
       }},
      {"remove_root",
       [](App&, PageState& s, std::size_t i, bool) {
         // Erasing position 1 of three roots moves the third to position 1, so a position taken
         // from the earlier list may now name another root or none.
         if (i < s.policy.root_paths.size())
           s.policy.root_paths.erase(s.policy.root_paths.begin() + static_cast<std::ptrdiff_t>(i));
       }},
      {"remove_command", [](App& app, PageState&, std::size_t i, bool) { app.remove_command(i); }},
      {"remove_path_addition",
       [](App&, PageState& s, std::size_t i, bool) {
         if (i < s.policy.path_additions.size()) {
           s.policy.path_additions.erase(s.policy.path_additions.begin() + static_cast<std::ptrdiff_t>(i));
         }
       }},
      {"capability",
       [](App&, PageState& s, std::size_t i, bool on) {
         if (i < s.policy.capability_flags.size()) s.policy.capability_flags[i] = on;
       }},
  };
  // Each entry returns a reference into the state, so the one assignment below serves all of them.
  static const std::unordered_map<std::string_view, bool& (*)(PageState&)> switches = {
      {"activity_auto_scroll", [](PageState& s) -> bool& { return s.activity.auto_scroll; }},
      {"logs_auto_scroll", [](PageState& s) -> bool& { return s.logs.auto_scroll; }},
  };

  if (auto found = actions.find(event.action); found != actions.end()) {
    found->second(*this, state_, event);
  } else if (auto row_found = row_actions.find(event.action); row_found != row_actions.end()) {
    auto position = row(event);
    // A row action whose argument is no number ends here, without changed().
    if (!position) return;
    // The bool is worked out for every row action; the remove handlers ignore it.
    row_found->second(*this, state_, *position, is_true(event));
  } else if (auto sw = switches.find(event.action); sw != switches.end()) {
    sw->second(state_) = is_true(event);
  } else {
    return;  // an action this page does not know changes nothing
  }
  // Also reached when a handler found nothing to do: remove_root with "9" and two roots changes
  // nothing, yet changed() still runs.
  changed();
}

}  // namespace riruza::ui
