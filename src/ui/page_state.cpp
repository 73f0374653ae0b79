/*
 * Turns the hub fields of the page into a HubConfig, one function for the applied hub and one for
 * the picker's choice, each with its own fallback port.
 */
#include "ui/page_state.hpp"

#include "ui/page_format.hpp"

namespace riruza::ui {

HubConfig applied_hub_config(const PageState::Hub& hub) {
  HubConfig config;
  config.mode = hub.remote_mode ? ConnectionMode::Remote : ConnectionMode::Local;
  config.hostname = hub.hostname;
  // Text that does not convert, such as "" or "70000", becomes port 0.
  config.port = parse_port_text(hub.port_text).value_or(0);
  config.use_tls = hub.use_tls;
  config.hub_name = hub.hub_name;
  return config;
}

HubConfig picker_choice_hub_config(const PageState::Hub& hub) {
  if (hub.picker_choice == HubPickerOption::Cloud) return HubConfig::default_config();
  HubConfig config;
  config.mode = ConnectionMode::Remote;
  config.hostname = hub.custom_hostname;
  config.port = parse_port_text(hub.custom_port_text).value_or(3162);
  config.use_tls = hub.custom_use_tls;
  config.hub_name = "Custom";
  return config;
}

}  // namespace riruza::ui
