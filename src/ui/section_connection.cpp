/*
 * Builds the section with the connection's status, the applied hub, the Start, Stop and Pair
 * Device buttons and the latest message. The buttons follow from the status and from whether an
 * agent token is held.
 */
#include <string>
#include <utility>

#include "ui/page_format.hpp"
#include "ui/page_style.hpp"
#include "ui/section_parts.hpp"
#include "ui/sections.hpp"

namespace riruza::ui {

Node connection_section(const PageState& page) {
  const PageState::Connection& s = page.connection;
  const PageState::Hub& hub = page.hub;
  bool online = s.status == ConnectionStatus::Online;
  // Start needs a token and a status other than Online; Stop is off only while Offline. In a
  // status that is neither, both can be used, provided there is a token.
  Node buttons =
      el("div", "flex flex-wrap gap-2")
          .add(button(style::kPrimary, "Start", "start").flag("disabled", page.pairing.agent_token.empty() || online))
          .add(button(style::kSecondary, "Stop", "stop").flag("disabled", s.status == ConnectionStatus::Offline));
  if (!online) buttons.add(button(style::kPrimary, "Pair Device", "pair_device"));

  // The port appears as the text held for the hub, not as the number applied_hub_config makes of
  // it.
  Node summary =
      el("div")
          .add(el("h2", style::kHeading).add_text("Connection"))
          .add(el("div", "flex items-center text-sm text-gray-800 dark:text-gray-200")
                   .add(el("span", status_dot_class(s.status)))
                   .add_text(status_label(s.status)))
          .add(el("p", hint(" mt-1")).add_text(hub.hub_name + " \u00b7 " + hub.hostname + ":" + hub.port_text));

  Node out = el("section", style::kFrame)
                 .with_key("connection")
                 .add(el("div", "flex flex-wrap items-start justify-between gap-3")
                          .add(std::move(summary))
                          .add(std::move(buttons)));
  // The paragraph is there only while there is text, so the toggle behind it changes place; both
  // carry keys that tell them apart.
  if (!s.message.empty()) {
    out.add(el("p", s.message_is_error ? "text-red-600 dark:text-red-400 text-sm mt-3"
                                       : "text-green-700 dark:text-green-400 text-sm mt-3")
                .with_key("message")
                .add_text(s.message));
  }
  // The visible text changes with the state, but the aria-label stays the same in both.
  return std::move(out).add(button(std::string(style::kLink) + " mt-3",
                                   s.device_config_open ? "Hide device configuration" : "Configure Device",
                                   "toggle_device_config")
                                .attr("aria-label", "Show or hide device configuration")
                                .with_key("device-config-toggle"));
}

}  // namespace riruza::ui
