#include "ui/dom.hpp"

#include <unordered_map>

namespace riruza::ui {

const std::string* Node::attribute(std::string_view name) const {
  for (const auto& [k, v] : attrs) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::string Node::text_content() const {
  if (tag.empty()) return text;
  std::string out;
  for (const auto& c : children) out += c.text_content();
  return out;
}

std::string identity(const Node& child, std::size_t position) {
  if (child.tag.empty()) return "#" + std::to_string(position);
  if (!child.key.empty()) return "k:" + child.key;
  return child.tag + ":" + std::to_string(position);
}

nlohmann::json to_wire(const Node& node, const Node* previous) {
  if (node.tag.empty()) return node.text;
  nlohmann::json out = nlohmann::json::object();
  out["t"] = node.tag;
  if (!node.key.empty()) out["k"] = node.key;
  if (previous != nullptr && *previous == node) {
    out["="] = 1;
    return out;
  }
  // Mostly only texts change (a row showing another entry): attributes and handlers equal to those
  // of the counterpart are not sent again, which keeps such updates to a fraction of their size.
  bool counterpart = previous != nullptr && previous->tag == node.tag;
  if (!node.attrs.empty() && counterpart && node.attrs == previous->attrs) {
    out["a="] = 1;
  } else if (!node.attrs.empty()) {
    auto& attrs = out["a"] = nlohmann::json::object();
    for (const auto& [k, v] : node.attrs) attrs[k] = v;
  }
  if (!node.events.empty() && counterpart && node.events == previous->events) {
    out["on="] = 1;
  } else if (!node.events.empty()) {
    auto& events = out["on"] = nlohmann::json::object();
    for (const auto& [event, handler] : node.events) events[event] = {handler.action, handler.arg};
  }
  if (!node.children.empty()) {
    std::unordered_map<std::string, const Node*> before;
    // Only a matching element of the same tag can be kept; the patcher replaces anything else.
    if (counterpart) {
      for (std::size_t i = 0; i < previous->children.size(); ++i) {
        before.emplace(identity(previous->children[i], i), &previous->children[i]);
      }
    }
    auto& children = out["c"] = nlohmann::json::array();
    for (std::size_t i = 0; i < node.children.size(); ++i) {
      const Node& child = node.children[i];
      auto found = before.find(identity(child, i));
      const Node* counterpart = found != before.end() && found->second->tag == child.tag ? found->second : nullptr;
      children.push_back(to_wire(child, counterpart));
    }
  }
  return out;
}

}  // namespace riruza::ui
