/*
 * Builds the hub panel from the state passed in, in one of two shapes. With the picker closed it
 * is a summary of the current hub with a button to select another. With the picker open it is a
 * form with the cloud and custom choices, a rescan link, messages, and buttons to test, apply or
 * cancel. The state is only read: each control carries the name of an action that reports what the
 * user did, and a new look comes from calling the function again with changed state.
 */
#include <string>
#include <utility>

#include "ui/page_style.hpp"
#include "ui/section_parts.hpp"
#include "ui/sections.hpp"

namespace riruza::ui {

Node hub_section(const PageState::Hub& s) {
  Node out = section("hub", "Hub");
  // The closed shape returns early, so the fields of the form, such as the custom host name,
  // matter only while the picker is open.
  if (!s.picker_open) {
    return std::move(out).add(
        el("div", "flex items-center justify-between")
            .with_key("summary")
            .add(el("div")
                     .add(el("div", "text-sm text-gray-800 dark:text-gray-200")
                              .add_text(s.hub_name + " -- " + s.hostname + ":" + s.port_text))
                     .add(el("div", style::kHint).add_text(s.use_tls ? "TLS enabled" : "TLS disabled")))
            .add(button(style::kSecondary, "Select Hub", "select_hub")));
  }
  // Both radio buttons take their mark from this one flag, so they can't both be checked. A choice
  // other than Cloud counts as custom.
  bool cloud = s.picker_choice == HubPickerOption::Cloud;
  // The shared name attribute makes the browser treat the two inputs as one group, where checking
  // one clears the other.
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
  // The custom choice exists on the page only while the advanced options are open. The cloud box
  // above is there in either case.
  if (s.advanced_options_open) {
    out.add(el("div", kBox)
                .with_key("custom")
                .add(el("label", "flex items-center text-sm text-gray-700 dark:text-gray-300 mb-3")
                         .add(radio(!cloud, "choose_custom"))
                         .add_text("Custom hub"))
                .add(el("div", "mb-2")
                         .add(el("label", style::kFieldLabel).attr("for", "hub-hostname").add_text("Hostname"))
                         .add(text_input(style::kTextField, s.custom_hostname, "custom_hostname")
                                  .attr("id", "hub-hostname")))
                .add(el("div", "mb-2")
                         .add(el("label", style::kFieldLabel).attr("for", "hub-port").add_text("Port"))
                         .add(text_input(style::kTextField, s.custom_port_text, "custom_port").attr("id", "hub-port")))
                .add(el("label", "flex items-center text-sm text-gray-700 dark:text-gray-300")
                         .add(checkbox(s.custom_use_tls, "custom_tls", {}, "mr-2"))
                         .add_text("Use TLS")));
  }
  out.add(button(std::string(style::kLink) + " mb-3 mr-4", "Re-scan for local hubs", "rescan").with_key("rescan"))
      .add(button(std::string(style::kLink) + " mb-3",
                  s.advanced_options_open ? "Hide advanced options" : "Advanced options", "toggle_advanced")
               .attr("aria-expanded", s.advanced_options_open ? "true" : "false")
               .with_key("advanced"));
  // Paragraphs that come and go carry keys, which tell them apart from their neighbours when one
  // appears or vanishes.
  if (!s.discovery_message.empty()) {
    out.add(el("p", hint(" mb-3")).with_key("discovery").add_text(s.discovery_message));
  }
  // Host and port come from the default configuration and follow it when it changes. The word TLS
  // is fixed text and has to be kept in step by hand.
  if (cloud) {
    HubConfig fixed = HubConfig::default_config();
    out.add(el("p", hint(" mb-3"))
                .with_key("fixed")
                .add_text("Fixed: " + fixed.hostname + ":" + std::to_string(fixed.port) + " (TLS)"));
  }
  if (!s.test_message.empty()) {
    out.add(el("p", "text-sm text-gray-700 dark:text-gray-300 mb-2").with_key("test-message").add_text(s.test_message));
  }
  return std::move(out).add(el("div", "flex gap-2 mt-2")
                                .with_key("actions")
                                .add(button(style::kSecondary, "Test Hub", "test_hub"))
                                .add(button(style::kPrimary, "Apply / Switch Hub", "apply_hub"))
                                .add(button(style::kSecondary, "Cancel", "cancel_hub")));
}

}  // namespace riruza::ui
