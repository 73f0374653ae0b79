#pragma once
// The page component: its state, the element tree built from it, and what each user action does.
// Everything here runs on the window's thread; slow work (HTTP requests, the folder chooser) goes
// through PageTasks, whose results come back on that thread.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_command.hpp"
#include "core/app_state.hpp"
#include "core/config.hpp"
#include "core/credentials.hpp"
#include "ui/dom.hpp"
#include "util/result.hpp"

namespace riruza::ui {

// What every handler and task of the page needs.
struct AppContext {
  HubConfig hub_config;  // chosen at start-up
  std::optional<std::string> initial_token;
  SharedState shared;
  CommandSender command_sender;
  std::filesystem::path config_dir;  // where Apply saves the hub configuration
};

enum class HubPickerOption : std::uint8_t { Cloud, Custom };

// Capabilities offered by the policy editor, in checkbox and saved order.
inline constexpr std::array<std::string_view, 9> kCapabilities = {"read",   "write", "list",    "search", "move",
                                                                  "delete", "edit",  "execute", "listen"};

struct PageState {
  ConnectionStatus status = ConnectionStatus::Offline;
  std::shared_ptr<const std::vector<std::string>> log_lines;
  bool show_logs = false;
  bool logs_auto_scroll = true;
  std::shared_ptr<const std::vector<DatasourceStatusRow>> data_sources;
  bool activity_auto_scroll = true;
  std::shared_ptr<const ActivityEntries> activity;
  std::set<std::size_t> expanded_activity;
  std::vector<RootPathOption> root_paths;
  std::string allowed_commands_text;
  std::array<bool, kCapabilities.size()> capability_flags{};
  std::string new_root_path;
  std::vector<std::string> path_additions;
  std::string new_path_addition;
  std::string policy_message;
  std::string new_command;
  bool bulk_edit_mode = false;
  // The applied hub: what Start and pairing connect to.
  std::string hub_name;
  std::string hostname;
  std::string port_text;
  bool use_tls = true;
  bool remote_mode = true;
  std::string agent_token;
  std::string pairing_code;
  std::string connection_message;
  bool connection_message_is_error = false;
  bool pairing_in_progress = false;
  bool hub_picker_open = false;
  HubPickerOption hub_picker_choice = HubPickerOption::Cloud;
  std::string discovery_message;
  bool advanced_options_open = false;
  std::string custom_hostname;
  std::string custom_port_text;
  bool custom_use_tls = true;
  std::string hub_test_message;
  bool device_config_open = false;
  std::set<std::string> expanded_data_sources;
};

// One event of the page: the handler's action and argument, and the form value as text
// ("true"/"false" for a checkbox).
struct PageEvent {
  std::string action;
  std::string arg;
  std::string value;
};

// Platform work the page starts and does not wait for. Each `done` runs later on the window's thread.
class PageTasks {
 public:
  virtual ~PageTasks() = default;
  // GET url; the message the hub test shows for the outcome.
  virtual void test_hub(std::string url, std::function<void(std::string message)> done) = 0;
  virtual void pair(HubConfig config, std::string code,
                    std::function<void(Result<PairingExchangeResponse, std::string>)> done) = 0;
  // The folder the user picked (none when cancelled), or why no chooser could be shown.
  virtual void choose_folder(std::function<void(Result<std::optional<std::filesystem::path>, std::string>)> done) = 0;
  // Evaluated in the page after the next render reaches it; its result is not read.
  virtual void run_script(std::string script) = 0;
};

// The hub configuration of the applied hub (page values 18 to 22).
HubConfig applied_hub_config(const PageState& state);
// What Test Hub and Apply work on for the picker's choice.
HubConfig picker_choice_hub_config(const PageState& state);

class App {
 public:
  // `changed` is called after every change of the page state (the window then renders).
  App(AppContext context, PageTasks& tasks, std::function<void()> changed);

  const PageState& state() const { return state_; }
  const AppContext& context() const { return context_; }
  Node render() const;
  void handle(const PageEvent& event);

  // The core published a new status / snapshot.
  void status_changed();
  void snapshot_changed();

 private:
  void copy_snapshot();
  // Where the activity row with this key sits now, if its entry is still listed.
  std::optional<std::size_t> activity_position(std::string_view key) const;
  void changed() { changed_(); }

  void start();
  void test_hub();
  void apply_hub();
  void pair();
  void pairing_finished(const HubConfig& config, Result<PairingExchangeResponse, std::string> outcome);
  void browse();
  void add_command();
  void remove_command(std::size_t position);
  void save_policy();

  Node connection_section() const;
  Node hub_section() const;
  Node pairing_section() const;
  Node data_sources_section() const;
  Node policy_section() const;
  Node activity_section() const;
  Node logs_section() const;

  AppContext context_;
  PageTasks& tasks_;
  std::function<void()> changed_;
  PageState state_;
  std::vector<std::uint64_t> activity_keys_;  // the row key of each entry of state_.activity
  std::uint64_t next_activity_key_ = 0;
};

}  // namespace riruza::ui
