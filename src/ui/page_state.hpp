#pragma once
// What the page shows and what the user has typed into it, one group per window section.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/config.hpp"

namespace riruza::ui {

enum class HubPickerOption : std::uint8_t { Cloud, Custom };

// Capabilities offered by the policy editor, in checkbox and saved order.
inline constexpr std::array<std::string_view, 9> kCapabilities = {"read",   "write", "list",    "search", "move",
                                                                  "delete", "edit",  "execute", "listen"};

struct PageState {
  struct Connection {
    ConnectionStatus status = ConnectionStatus::Offline;
    std::string message;
    bool message_is_error = false;
    bool device_config_open = false;
  };

  struct Hub {
    // The applied hub: what Start and pairing connect to.
    std::string hub_name;
    std::string hostname;
    std::string port_text;
    bool use_tls = true;
    bool remote_mode = true;
    // The picker, and the hub it would switch to.
    bool picker_open = false;
    HubPickerOption picker_choice = HubPickerOption::Cloud;
    std::string discovery_message;
    bool advanced_options_open = false;
    std::string custom_hostname;
    std::string custom_port_text;
    bool custom_use_tls = true;
    std::string test_message;
  };

  struct Pairing {
    std::string code;
    bool in_progress = false;
    std::string agent_token;
  };

  struct DataSources {
    std::shared_ptr<const std::vector<DatasourceStatusRow>> rows;
    std::set<std::string> expanded;
  };

  struct Policy {
    std::vector<RootPathOption> root_paths;
    std::string new_root_path;
    std::string allowed_commands_text;
    std::string new_command;
    bool bulk_edit_mode = false;
    std::vector<std::string> path_additions;
    std::string new_path_addition;
    std::array<bool, kCapabilities.size()> capability_flags{};
    std::string message;
  };

  struct Activity {
    std::shared_ptr<const ActivityEntries> entries;
    std::vector<std::uint64_t> row_keys;   // the key of each entry, which its row's actions name
    std::vector<std::uint64_t> slot_keys;  // the key of the page's row element that shows each entry
    std::uint64_t next_row_key = 0;
    std::set<std::size_t> expanded;
    bool auto_scroll = true;
  };

  struct Logs {
    std::shared_ptr<const std::vector<std::string>> lines;
    bool shown = false;
    bool auto_scroll = true;
  };

  Connection connection;
  Hub hub;
  Pairing pairing;
  DataSources data_sources;
  Policy policy;
  Activity activity;
  Logs logs;
};

// The hub configuration of the applied hub.
HubConfig applied_hub_config(const PageState::Hub& hub);
// What Test Hub and Apply work on for the picker's choice.
HubConfig picker_choice_hub_config(const PageState::Hub& hub);

}  // namespace riruza::ui
