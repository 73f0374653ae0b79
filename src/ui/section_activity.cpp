/*
 * Builds the activity log as a tree of nodes: one row per entry inside a scrolling box, with the
 * details below the header of each open row. It only reads the state it is given and changes
 * nothing. A click on a header sends "toggle_activity" with the entry's row key, and the result
 * shows once the section is built again from the changed state.
 */
#include <string>
#include <utility>

#include "ui/page_format.hpp"
#include "ui/page_style.hpp"
#include "ui/section_parts.hpp"
#include "ui/sections.hpp"

namespace riruza::ui {

// `entries` must not be null, and `row_keys` and `slot_keys` must be at least as long as it: all
// three are read at the same index without a check.
Node activity_section(const PageState::Activity& s, const std::vector<DatasourceStatusRow>& data_sources) {
  // Focusable, so that the keyboard can scroll it.
  Node box = el("div", "flex flex-col gap-0.5 max-h-[300px] overflow-y-auto")
                 .attr("id", "norl-activity-scroll")
                 .attr("tabindex", "0")
                 .attr("role", "region")
                 .attr("aria-label", "Activity log");
  const auto& entries = *s.entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ActivityLogEntry& entry = *entries[i];
    // The set holds positions in `entries`, not row keys, so it has to be adjusted whenever
    // entries change their position, or a different row would appear open.
    bool open = s.expanded.count(i) > 0;
    // A missing path becomes empty text: the header then shows nothing for it, while the details
    // say "(none)".
    std::string target = entry.target_path.value_or("");
    // A failed entry with code 404, for example, reads "error (404)".
    Node status = entry.outcome.success ? el("span", "text-green-700 dark:text-green-400").add_text("success")
                                        : el("span", "text-red-700 dark:text-red-400")
                                              .add_text("error (" + std::to_string(entry.outcome.code) + ")");
    // A button to the keyboard and to screen readers (the page turns Enter and Space into a click).
    Node header = el("div", "flex items-center gap-2 px-2 py-1 cursor-pointer hover:bg-gray-100 dark:hover:bg-gray-700")
                      .attr("role", "button")
                      .attr("tabindex", "0")
                      .attr("aria-expanded", open ? "true" : "false")
                      .on("click", "toggle_activity", std::to_string(s.row_keys[i]))
                      .add(el("span", "w-4 shrink-0 text-center select-none text-gray-500 dark:text-gray-400")
                               .add_text(open ? "\u25be" : "\u25b8"))
                      .add(el("span", "shrink-0 whitespace-nowrap text-gray-500 dark:text-gray-400")
                               .add_text(format_datetime_short(entry.timestamp)))
                      .add(el("span", "max-w-[12rem] truncate text-gray-900 dark:text-gray-100").add_text(entry.method))
                      .add(el("span", "flex-1 min-w-0 truncate text-gray-700 dark:text-gray-300")
                               .attr("title", target)
                               .add_text(truncate_path_display(target, 40)))
                      .add(el("span", "shrink-0 whitespace-nowrap text-right text-gray-500 dark:text-gray-400")
                               .add_text(format_duration(entry.duration_ms)))
                      .add(el("span", "shrink-0 whitespace-nowrap text-right").add(std::move(status)));
    // Two keys are at work: the slot key names the row's element in the page, the row key in the
    // click names the entry. An element may thus show another entry later and its click still
    // names the right one.
    Node row = el("div", "border border-gray-200 dark:border-gray-700 rounded text-xs")
                   .with_key(std::to_string(s.slot_keys[i]));
    row.add(std::move(header));
    // Closed rows get no details at all, which keeps their params and messages out of the tree
    // that is compared and sent.
    if (open) {
      constexpr std::string_view kLabel = "font-semibold";
      std::string source = entry.ds_connection_id;
      // The first source with the entry's connection id gives its display name; when none matches,
      // the id itself stays as the text.
      for (const auto& ds : data_sources) {
        if (ds.ds_connection_id == entry.ds_connection_id) {
          source = ds.display_name;
          break;
        }
      }
      Node details =
          el("div",
             "border-t border-gray-200 dark:border-gray-700 bg-gray-50 dark:bg-gray-900 p-2 space-y-1 text-gray-800 "
             "dark:text-gray-200 break-words")
              .add(detail_line(kLabel, "Data source: ", source))
              .add(detail_line(kLabel, "User: ", acting_user_text(entry.acting_user)))
              .add(detail_line(kLabel, "Full path: ", target.empty() ? "(none)" : target));
      if (!entry.outcome.success) {
        details.add(el("div", "text-red-700 dark:text-red-400")
                        .add(el("span", kLabel).add_text("Error detail: "))
                        .add_text(entry.outcome.message));
      }
      details.add(el("div", kLabel).add_text("Params:"))
          .add(el("pre",
                  "bg-white dark:bg-gray-800 border border-gray-200 dark:border-gray-700 rounded p-2 "
                  "overflow-x-auto")
                   .add_text(params_text(entry.params)));
      row.add(std::move(details));
    }
    box.add(std::move(row));
  }
  return section("activity", "Activity log")
      .add(el("p", hint(" mb-2")).add_text("Recent requests handled by this device. Select a row for details."))
      .add(el("label", style::kCheckLabel)
               .add(checkbox(s.auto_scroll, "activity_auto_scroll"))
               .add_text("Auto-scroll to bottom"))
      .add(std::move(box));
}

}  // namespace riruza::ui
