/*
 * Builds the panel for connecting the device, either with a pairing code or, inside a fold that
 * starts closed, with an agent token. Each field shows the text held in the state and reports
 * edits through its own action. The Pair button follows from the same state, so its label and
 * whether it can be pressed change together.
 */
#include <string>
#include <utility>

#include "ui/page_style.hpp"
#include "ui/section_parts.hpp"
#include "ui/sections.hpp"
#include "util/text.hpp"

namespace riruza::ui {

Node pairing_section(const PageState::Pairing& s) {
  // Trimming serves this test only: a code of three spaces leaves the button disabled, while the
  // field still shows the text as typed. A pairing in progress also disables it, which prevents a
  // second press.
  bool can_pair = !s.in_progress && !text::trim_white_space(s.code).empty();
  return section("pair", "Pair device")
      .add(el("div", "mb-3")
               .add(el("label", style::kFieldLabel).attr("for", "pairing-code").add_text("Pairing code"))
               .add(el("div", "flex gap-2")
                        .add(text_input(style::kTextField, s.code, "pairing_code").attr("id", "pairing-code"))
                        .add(button(style::kSecondary, s.in_progress ? "Pairing\u2026" : "Pair", "pair")
                                 .flag("disabled", !can_pair))))
      .add(el("details", "mt-3")
               .add(el("summary", "cursor-pointer text-sm text-gray-700 dark:text-gray-300")
                        .add_text("Advanced: use an agent token"))
               .add(el("div", "mt-2")
                        .add(el("label", style::kFieldLabel).attr("for", "agent-token").add_text("Agent token"))
                        .add(el("input", style::kTextField)
                                 .attr("id", "agent-token")
                                 .attr("type", "password")
                                 .attr("value", s.agent_token)
                                 .on("input", "agent_token"))))
      .add(el("p", hint(" mt-2"))
               .add_text("Use a pairing code to connect this device. An agent token is available only for recovery or "
                         "administrator-provided access."));
}

}  // namespace riruza::ui
