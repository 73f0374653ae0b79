/*
 * Builds the list of data sources, one box per row, with a header button that opens and closes the
 * details. Everything about a row hangs on its connection id: the box's key, the argument of the
 * "toggle_data_source" click and the lookup in the set of expanded rows. Nothing is changed here;
 * a click shows its effect when the section is built again.
 */
#include <string>
#include <utility>

#include "ui/page_format.hpp"
#include "ui/page_style.hpp"
#include "ui/section_parts.hpp"
#include "ui/sections.hpp"
#include "util/utf8.hpp"

namespace riruza::ui {

// `rows` must point to a vector, if only an empty one: it is dereferenced without a check. An
// empty vector leaves the heading and the hint above an empty list.
Node data_sources_section(const PageState::DataSources& data_sources) {
  Node list = el("div", "space-y-2");
  for (const auto& row : *data_sources.rows) {
    // Looked up by id rather than by position, so a row stays open when the list is reordered or
    // replaced.
    bool open = data_sources.expanded.count(row.ds_connection_id) > 0;
    Node box = el("div", "rounded border border-gray-200 dark:border-gray-700").with_key(row.ds_connection_id);
    // The path's native bytes need not be valid UTF-8, hence the lossy conversion before they
    // become text.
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
      // Depends on the reason alone, not on `disabled`, and appears only in an open row.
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

}  // namespace riruza::ui
