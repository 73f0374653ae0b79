/*
 * Reads Node trees and writes them as compact JSON, either in full or as the difference from an
 * earlier tree. append_wire walks the new tree and pairs each child with an old one through
 * identity, then passes that pair down, so that equal parts shrink to short marks at any depth.
 * The earlier tree is only read, and must stay unchanged during the walk because the lookup table
 * points into it.
 */
#include "ui/dom.hpp"

#include <unordered_map>

#include "util/json_wire.hpp"

namespace riruza::ui {

// Gives the first match when a name was added twice. A flag has an empty value, so test the
// pointer, not the text, for presence. The pointer leads into attrs and is good only until attrs
// changes.
const std::string* Node::attribute(std::string_view name) const {
  for (const auto& [k, v] : attrs) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::string Node::text_content() const {
  // Only a node without a tag gives its own text; for an element the text field is ignored and the
  // children are joined.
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

// A cell whose text alone changed comes out as {"t":"td","a=":1,"c":["new"]}. Text nodes are bare
// strings and are sent in full every time.
void append_wire(std::string& out, const Node& node, const Node* previous) {
  if (node.tag.empty()) {
    json::string_append(out, node.text);
    return;
  }
  out += "{\"t\":";
  json::string_append(out, node.tag);
  if (!node.key.empty()) {
    out += ",\"k\":";
    json::string_append(out, node.key);
  }
  // The comparison covers the whole subtree, so nothing below this node needs to be written. Tag
  // and key are already out by now, which leaves the mark with its identity.
  if (previous != nullptr && *previous == node) {
    out += ",\"=\":1}";
    return;
  }
  // Mostly only texts change (a row showing another entry): attributes and handlers equal to those
  // of the counterpart are not sent again, which keeps such updates to a fraction of their size.
  bool counterpart = previous != nullptr && previous->tag == node.tag;
  // An element without attributes gets neither member, even if its counterpart had some; the
  // handlers below follow the same rule.
  if (!node.attrs.empty() && counterpart && node.attrs == previous->attrs) {
    out += ",\"a=\":1";
  } else if (!node.attrs.empty()) {
    char separator = '{';
    out += ",\"a\":";
    for (const auto& [k, v] : node.attrs) {
      out += separator;
      separator = ',';
      json::string_append(out, k);
      out += ':';
      json::string_append(out, v);
    }
    out += '}';
  }
  if (!node.events.empty() && counterpart && node.events == previous->events) {
    out += ",\"on=\":1";
  } else if (!node.events.empty()) {
    char separator = '{';
    out += ",\"on\":";
    for (const auto& [event, handler] : node.events) {
      out += separator;
      separator = ',';
      json::string_append(out, event);
      out += ":[";
      json::string_append(out, handler.action);
      out += ',';
      json::string_append(out, handler.arg);
      out += ']';
    }
    out += '}';
  }
  if (!node.children.empty()) {
    std::unordered_map<std::string, const Node*> before;
    // Only a matching element of the same tag can be kept; the patcher replaces anything else.
    if (counterpart) {
      for (std::size_t i = 0; i < previous->children.size(); ++i) {
        // emplace keeps the first entry, so of two old children with the same key only the earlier
        // can be matched.
        before.emplace(identity(previous->children[i], i), &previous->children[i]);
      }
    }
    char separator = '[';
    out += ",\"c\":";
    for (std::size_t i = 0; i < node.children.size(); ++i) {
      const Node& child = node.children[i];
      auto found = before.find(identity(child, i));
      // A key can move to an element with another tag; such a child is written in full.
      const Node* kept = found != before.end() && found->second->tag == child.tag ? found->second : nullptr;
      out += separator;
      separator = ',';
      append_wire(out, child, kept);
    }
    out += ']';
  }
  out += '}';
}

nlohmann::json to_wire(const Node& node, const Node* previous) {
  std::string text;
  append_wire(text, node, previous);
  return nlohmann::json::parse(text);
}

}  // namespace riruza::ui
