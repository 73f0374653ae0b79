/*
 * Lookups walk a rendered Node tree depth first and return pointers into it, or null when nothing
 * matches. The event helpers pass such a pointer to fire(), which turns the bound handler into a
 * PageEvent and hands it to the App. Results therefore last only as long as the tree they came
 * from, and a test renders again to see the effect of an event. FakeTasks stands in for the
 * platform side: it stores requests and callbacks, and nothing completes until the test calls a
 * callback.
 */
#pragma once
// Drives the page component the way the page's patcher does: finds elements in the rendered tree
// and fires the handlers bound to them.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "ui/app.hpp"

namespace riruza::ui::test {

// A node is added before its children, so results are in document order and front() in the callers
// is the first match, an outer element before those nested in it.
inline void collect(const Node& node, const std::function<bool(const Node&)>& pred, std::vector<const Node*>& out) {
  if (pred(node)) out.push_back(&node);
  for (const auto& c : node.children) collect(c, pred, out);
}

inline std::vector<const Node*> find_all(const Node& root, const std::function<bool(const Node&)>& pred) {
  std::vector<const Node*> out;
  collect(root, pred, out);
  return out;
}

// A missing attribute does not match even an empty `value`.
inline bool has_attr(const Node& n, std::string_view name, std::string_view value) {
  const std::string* v = n.attribute(name);
  return v != nullptr && *v == value;
}

// The default fallback tells a missing attribute from one that is present but empty, as a flag is.
inline std::string attr_or(const Node& n, std::string_view name, std::string fallback = "<absent>") {
  const std::string* v = n.attribute(name);
  return v != nullptr ? *v : fallback;
}

// Sections by heading.
inline const Node* section(const Node& root, std::string_view heading) {
  // The heading may sit at any depth, so a section that encloses the wanted one matches too and,
  // coming first, is the one returned.
  auto found = find_all(root, [&](const Node& n) {
    return n.tag == "section" &&
           !find_all(n, [&](const Node& h) { return h.tag == "h2" && h.text_content() == heading; }).empty();
  });
  return found.empty() ? nullptr : found.front();
}

inline std::vector<std::string> section_headings(const Node& root) {
  std::vector<std::string> out;
  for (const Node* h : find_all(root, [](const Node& n) { return n.tag == "h2"; })) out.push_back(h->text_content());
  return out;
}

inline const Node* button(const Node& root, std::string_view text) {
  auto found = find_all(root, [&](const Node& n) { return n.tag == "button" && n.text_content() == text; });
  return found.empty() ? nullptr : found.front();
}

inline const Node* input_with(const Node& root, std::string_view attr, std::string_view value) {
  auto found = find_all(
      root, [&](const Node& n) { return (n.tag == "input" || n.tag == "textarea") && has_attr(n, attr, value); });
  return found.empty() ? nullptr : found.front();
}

// The element's text with its label: the text of its <label> or the text after it.
inline const Node* input_labelled(const Node& root, std::string_view label) {
  // Labels that wrap their input are tried across the whole tree first; the search by position
  // below runs only if none of them matches.
  for (const Node* l : find_all(root, [](const Node& n) { return n.tag == "label"; })) {
    if (l->text_content() != label) continue;
    auto inputs = find_all(*l, [](const Node& n) { return n.tag == "input"; });
    if (!inputs.empty()) return inputs.front();
  }
  // A field label followed by its input in the same block.
  for (const Node* block : find_all(root, [](const Node& n) { return !n.tag.empty(); })) {
    // Written as i + 1 < size() because size() - 1 would wrap around for a block without children.
    // Only the sibling directly after the label counts, though the input may lie deeper inside it.
    for (std::size_t i = 0; i + 1 < block->children.size(); ++i) {
      const Node& l = block->children[i];
      if (l.tag != "label" || l.text_content() != label) continue;
      auto inputs = find_all(block->children[i + 1], [](const Node& n) { return n.tag == "input"; });
      if (!inputs.empty()) return inputs.front();
    }
  }
  return nullptr;
}

// The action and argument come from the handler, the value from the caller, as if typed into the
// page. A missing element or handler fails the test without stopping it, and the false result lets
// the caller react.
inline bool fire(App& app, const Node* node, std::string_view event, std::string value = {}) {
  if (node == nullptr) {
    ADD_FAILURE() << "no such element";
    return false;
  }
  for (const auto& [name, handler] : node->events) {
    if (name == event) {
      app.handle(PageEvent{handler.action, handler.arg, std::move(value)});
      return true;
    }
  }
  ADD_FAILURE() << "element has no " << event << " handler";
  return false;
}

// A click the way a browser delivers it: nothing happens on a disabled button.
inline void click(App& app, const Node* node) {
  // A null node is let through on purpose, so that fire() reports it. The flag counts by its
  // presence, whatever its value.
  if (node != nullptr && node->attribute("disabled") != nullptr) return;
  fire(app, node, "click");
}

// Looking up and clicking in one expression keeps a tree that render() returns by value alive
// until the click is done.
inline void click_button(App& app, std::string_view text) { click(app, button(app.render(), text)); }

inline void type(App& app, const Node* input, std::string value) { fire(app, input, "input", std::move(value)); }

inline void set_checked(App& app, const Node* box, bool on) { fire(app, box, "change", on ? "true" : "false"); }

// Platform work recorded, to be finished by the test.
struct FakeTasks : PageTasks {
  // Requests and their callbacks are appended together, so entry i of `hub_tests` belongs to entry
  // i of `hub_test_done` until the test removes one; `pairings` and `pair_done` match in the same
  // way.
  std::vector<std::string> hub_tests;
  std::deque<std::function<void(std::string)>> hub_test_done;
  std::vector<std::pair<HubConfig, std::string>> pairings;
  std::deque<std::function<void(Result<PairingExchangeResponse, std::string>)>> pair_done;
  // Choosing a folder has no arguments to record, so its callback is all that is kept. The test
  // can finish it with an error, a path or an empty optional.
  std::deque<std::function<void(Result<std::optional<std::filesystem::path>, std::string>)>> folder_done;
  std::vector<std::string> scripts;

  void test_hub(std::string url, std::function<void(std::string)> done) override {
    hub_tests.push_back(std::move(url));
    hub_test_done.push_back(std::move(done));
  }
  void pair(HubConfig config, std::string code,
            std::function<void(Result<PairingExchangeResponse, std::string>)> done) override {
    pairings.emplace_back(std::move(config), std::move(code));
    pair_done.push_back(std::move(done));
  }
  void choose_folder(std::function<void(Result<std::optional<std::filesystem::path>, std::string>)> done) override {
    folder_done.push_back(std::move(done));
  }
  void run_script(std::string script) override { scripts.push_back(std::move(script)); }
};

}  // namespace riruza::ui::test
