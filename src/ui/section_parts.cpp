/*
 * Small builders that give the sections of the page the same buttons, inputs, headings and hints.
 * Each returns a node that the caller can extend further, for example with a key or more
 * attributes.
 */
#include "ui/section_parts.hpp"

#include <utility>

#include "ui/page_style.hpp"

namespace riruza::ui {

// The two strings are joined as they are, so a margin must start with a space, as in " mt-1".
std::string hint(std::string_view margin) { return std::string(style::kHint) + std::string(margin); }

// The explicit type matters because an HTML button without one submits the form around it.
Node button(std::string_view style, std::string_view label, std::string_view action, std::string_view arg) {
  return el("button", style).attr("type", "button").on("click", action, arg).add_text(label);
}

Node section(std::string_view key, std::string_view heading) {
  return el("section", style::kFrame).with_key(key).add(el("h2", style::kHeading).add_text(heading));
}

Node text_input(std::string_view style, std::string_view value, std::string_view action) {
  return el("input", style).attr("type", "text").attr("value", value).on("input", action);
}

Node checkbox(bool checked, std::string_view action, std::string_view arg, std::string_view style) {
  Node box = el("input").attr("type", "checkbox");
  if (!style.empty()) box.cls(style);
  return std::move(box).flag("checked", checked).on("change", action, arg);
}

Node detail_line(std::string_view label_class, std::string_view label, std::string_view value) {
  return el("div").add(el("span", label_class).add_text(label)).add_text(value);
}

}  // namespace riruza::ui
