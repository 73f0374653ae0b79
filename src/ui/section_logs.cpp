#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include "ops/ansi.hpp"
#include "ui/page_style.hpp"
#include "ui/section_parts.hpp"
#include "ui/sections.hpp"

namespace riruza::ui {

Node logs_section(const PageState::Logs& s) {
  Node out =
      el("section", style::kFrame)
          .with_key("logs")
          .add(el("div", "flex items-center justify-between")
                   .add(el("h2", style::kHeading).add_text("Logs"))
                   .add(button(style::kSecondary, s.shown ? "Hide logs" : "Show logs", "toggle_logs")))
          .add(el("p", hint(" mb-2")).add_text("Technical connection details for troubleshooting. Hidden by default."));
  if (!s.shown) return out;
  Node lines = el("div", "h-64 overflow-y-scroll bg-gray-100 dark:bg-gray-900 font-mono text-xs p-2 rounded")
                   .attr("id", "norl-logs-scroll")
                   .attr("tabindex", "0")
                   .attr("role", "region")
                   .attr("aria-label", "Logs")
                   .with_key("lines");
  // Following the bottom, the panel opens on the newest line rather than waiting for the next one.
  if (s.auto_scroll) lines.attr("data-opens-at-end", "");
  // Lines are keyed by their text, so that when the ring drops its oldest line the page keeps the
  // others where they are instead of rewriting every row. The count makes equal keys distinct.
  std::unordered_map<std::size_t, std::size_t> seen;
  for (const auto& line : *s.lines) {
    std::size_t hash = std::hash<std::string>{}(line);
    Node row = el("div").with_key(std::to_string(hash) + "." + std::to_string(seen[hash]++));
    for (const auto& segment : parse_ansi_line(line)) {
      row.add(el("span", segment.effective_class("dark:text-green-400 text-green-600")).add_text(segment.text));
    }
    lines.add(std::move(row));
  }
  return std::move(out)
      .add(el("label", style::kCheckLabel)
               .with_key("auto-scroll")
               .add(checkbox(s.auto_scroll, "logs_auto_scroll"))
               .add_text("Auto-scroll to bottom"))
      .add(std::move(lines));
}

}  // namespace riruza::ui
