/*
 * Builds the panel where the user sets what this device shares: root paths, allowed commands, path
 * additions and capabilities. Each block is built as a node of its own from the state, then moved
 * into the section in the order shown, with an optional message and the save button last. Controls
 * in repeated rows send their action together with the row's position, so that position is what
 * links a click to an entry in the state.
 */
#include <string>
#include <utility>

#include "ui/page_format.hpp"
#include "ui/page_style.hpp"
#include "ui/section_parts.hpp"
#include "ui/sections.hpp"
#include "util/utf8.hpp"

namespace riruza::ui {

// Changes nothing in the state: edits leave as named actions, and the save button has an action of
// its own. The position sent by a row counts from zero in the list as it was when the page was
// built, so the receiver must read it against that same order.
Node policy_section(const PageState::Policy& s) {
  constexpr std::string_view kTable = "w-full text-sm";
  // Side padding keeps the header words of neighbouring columns apart.
  constexpr std::string_view kHeadCell = "text-left font-medium text-gray-700 dark:text-gray-300 px-2 py-1";
  constexpr std::string_view kCell = "px-2 py-1 text-gray-900 dark:text-gray-100";

  // The table body is filled first, since its rows come from a loop, and is moved into the table
  // afterwards. With no roots the table shows just its header.
  Node roots = el("tbody");
  for (std::size_t i = 0; i < s.root_paths.size(); ++i) {
    const auto& root = s.root_paths[i];
    // One position serves the three controls of the row. For the second root, both checkboxes and
    // the remove button send "1", and the action name tells which of them was used.
    std::string pos = std::to_string(i);
    // A path on disk need not be valid UTF-8, but the page needs text. The converted form is used
    // for display and for the accessible names alone; the row is identified by its position, so a
    // path altered by the conversion still leads to the right entry.
    std::string path = utf8::lossy(root.path);
    // A row's checkboxes have no label of their own: their names say which root they set.
    roots.add(el("tr")
                  .add(el("td", std::string(kCell) + " break-all").add_text(path))
                  .add(el("td", kCell).add(checkbox(root.follow_symlinks, "root_follow_symlinks", pos)
                                               .attr("aria-label", "Follow symlinks for " + path)))
                  .add(el("td", kCell).add(checkbox(root.read_only, "root_read_only", pos)
                                               .attr("aria-label", "Read-only for " + path)))
                  .add(el("td", kCell)
                           .add(button(style::kRemoveButton, "\u00d7", "remove_root", pos)
                                    .attr("title", "Remove root path")
                                    .attr("aria-label", "Remove root path"))));
  }
  // The last header cell stays empty because its column holds just the remove buttons. It keeps
  // the header at four cells, like the rows.
  Node roots_block = el("div", "mb-4")
                         .add(el("label", style::kFieldLabel).add_text("Root paths"))
                         .add(el("table", kTable)
                                  .add(el("thead").add(el("tr")
                                                           .add(el("th", kHeadCell).add_text("Path"))
                                                           .add(el("th", kHeadCell).add_text("Follow symlinks"))
                                                           .add(el("th", kHeadCell).add_text("Read-only"))
                                                           .add(el("th", kHeadCell))))
                                  .add(std::move(roots)))
                         .add(el("div", style::kShadedBox)
                                  .add(text_input(style::kTextField, s.new_root_path, "new_root_path")
                                           .attr("placeholder", "New root path (e.g. /Users/me/projects)"))
                                  .add(button(style::kSecondary, "Browse\u2026", "browse"))
                                  .add(button(style::kSecondary, "Add root path", "add_root")));

  // The two mode buttons act as a switch: the active mode has the primary style and the other the
  // secondary one. The block is left open here, and the branch below adds the body for the mode in
  // use.
  Node commands_block =
      el("div", "mb-4")
          .add(
              el("div", "flex items-center justify-between mb-1")
                  .add(el("label", "text-sm font-medium text-gray-700 dark:text-gray-300").add_text("Allowed commands"))
                  .add(el("div", "flex gap-1")
                           .add(button(s.bulk_edit_mode ? style::kSecondary : style::kPrimary, "List", "mode_list"))
                           .add(button(s.bulk_edit_mode ? style::kPrimary : style::kSecondary, "Bulk edit",
                                       "mode_bulk"))));
  // Both modes show the same allowed_commands_text, once parsed into chips and once as raw text,
  // so neither mode has a list of its own to keep in step. Their parts have different keys, which
  // keeps an element of one mode from being matched with one of the other.
  if (!s.bulk_edit_mode) {
    Node chips = el("div", "flex flex-wrap gap-2 mb-2").with_key("chips");
    auto items = parse_command_list(s.allowed_commands_text);
    // The position counts parsed items, not characters or lines of the text. If the text parses to
    // "ls" and "git", the button on "git" sends "1". The receiver therefore has to split the text
    // the same way as here, or another command would be removed.
    for (std::size_t i = 0; i < items.size(); ++i) {
      chips.add(el("span",
                   "inline-flex items-center gap-1 px-2 py-0.5 rounded-full bg-blue-100 dark:bg-blue-900 text-blue-800 "
                   "dark:text-blue-200 text-xs")
                    .add_text(items[i])
                    .add(el("button", "hover:text-red-600 dark:hover:text-red-300")
                             .attr("type", "button")
                             .attr("title", "Remove")
                             .attr("aria-label", "Remove " + items[i])
                             .on("click", "remove_command", std::to_string(i))
                             .add_text("\u00d7")));
    }
    commands_block.add(std::move(chips))
        .add(el("div", "flex gap-2")
                 .with_key("add-command")
                 .add(text_input(style::kTextField, s.new_command, "new_command")
                          .attr("placeholder", "Add a command (e.g. ls)"))
                 .add(button(style::kSecondary, "Add", "add_command")));
  } else {
    // The textarea holds the unparsed text, so separators and half-typed entries stay as the user
    // wrote them while editing.
    commands_block
        .add(el("textarea", std::string(style::kTextField) + " h-24 font-mono")
                 .with_key("bulk")
                 .attr("placeholder", "One command per line (commas also accepted)")
                 .attr("value", s.allowed_commands_text)
                 .on("input", "commands_text"))
        .add(el("p", hint(" mt-1"))
                 .with_key("bulk-hint")
                 .add_text("One command per line, or comma-separated -- both are accepted."));
  }

  // Built like the root rows: the body is filled first, and each remove button sends the position
  // of its entry in path_additions.
  Node additions = el("tbody");
  for (std::size_t i = 0; i < s.path_additions.size(); ++i) {
    additions.add(el("tr")
                      .add(el("td", std::string(kCell) + " break-all").add_text(s.path_additions[i]))
                      .add(el("td", kCell)
                               .add(button(style::kRemoveButton, "\u00d7", "remove_path_addition", std::to_string(i))
                                        .attr("title", "Remove path addition")
                                        .attr("aria-label", "Remove path addition"))));
  }
  Node additions_block =
      el("div", "mb-4")
          .add(el("label", style::kFieldLabel).add_text("Path additions"))
          .add(el("p", hint(" mb-2")).add_text("Folders to look in when using allowed commands."))
          .add(el("table", kTable)
                   .add(el("thead").add(
                       el("tr").add(el("th", kHeadCell).add_text("Directory")).add(el("th", kHeadCell))))
                   .add(std::move(additions)))
          .add(el("div", style::kShadedBox)
                   .add(text_input(style::kTextField, s.new_path_addition, "new_path_addition")
                            .attr("placeholder", "New path addition (e.g. /opt/homebrew/bin)"))
                   .add(button(style::kSecondary, "Add path addition", "add_path_addition")));

  // One index reads both the name in kCapabilities and the flag in capability_flags, and is also
  // what the checkbox sends. The two must keep the same order, and there must be a flag for each
  // name; reordering one alone would put a label on the wrong switch.
  Node capabilities = el("div", "flex flex-wrap gap-3");
  for (std::size_t i = 0; i < kCapabilities.size(); ++i) {
    capabilities.add(el("label", "flex items-center gap-1 text-sm text-gray-700 dark:text-gray-300")
                         .add(checkbox(s.capability_flags[i], "capability", std::to_string(i)))
                         .add_text(kCapabilities[i]));
  }

  // The blocks are moved in and must not be used after this. Their order here is their order on
  // the page.
  Node out = section("policy", "Device access policy")
                 .add(el("p", hint(" mb-3"))
                          .add_text("These settings define what this device can share. Connected workspaces can use a "
                                    "narrower set of permissions."))
                 .add(std::move(roots_block))
                 .add(std::move(commands_block))
                 .add(std::move(additions_block))
                 .add(el("div", "mb-4")
                          .add(el("label", style::kFieldLabel).add_text("Capabilities"))
                          .add(std::move(capabilities)));
  // The message sits just above the save button and takes no space when empty.
  if (!s.message.empty()) {
    out.add(el("p", "text-sm text-gray-700 dark:text-gray-300 mb-2").with_key("policy-message").add_text(s.message));
  }
  return std::move(out).add(button(style::kPrimary, "Save device access settings", "save_policy").with_key("save"));
}

}  // namespace riruza::ui
