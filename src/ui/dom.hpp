#pragma once
// The element tree the page component builds on every change, and its wire form for the page's
// patcher (assets/app.js), which applies it to the live document in place.
//
// A child is matched with the previous build's child of the same identity: its key when it has
// one, else its tag and position. Children that come and go get keys, so that the elements after
// them (and the text typed into them) stay what they are.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace riruza::ui {

// What an event of an element asks of the page: an action name and its argument (a row, an id).
struct Handler {
  std::string action;
  std::string arg;
  bool operator==(const Handler&) const = default;
};

struct Node {
  std::string tag;  // empty for a text node
  std::string text;
  std::string key;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<std::pair<std::string, Handler>> events;  // "click", "input", "change"
  std::vector<Node> children;

  bool operator==(const Node&) const = default;

  // Builders: on a temporary they return the temporary (for chains), on a variable the variable.
  Node& cls(std::string_view c) & { return attr("class", c); }
  Node& attr(std::string_view name, std::string_view value) & {
    attrs.emplace_back(name, value);
    return *this;
  }
  // A boolean attribute ("disabled", "checked"): present only when `on`.
  Node& flag(std::string_view name, bool on) & {
    if (on) attrs.emplace_back(name, "");
    return *this;
  }
  Node& with_key(std::string_view k) & {
    key = k;
    return *this;
  }
  Node& on(std::string_view event, std::string_view action, std::string_view arg = {}) & {
    events.emplace_back(event, Handler{std::string(action), std::string(arg)});
    return *this;
  }
  Node& add(Node child) & {
    children.push_back(std::move(child));
    return *this;
  }
  Node& add_text(std::string_view t) & {
    Node n;
    n.text = t;
    children.push_back(std::move(n));
    return *this;
  }
  Node&& cls(std::string_view c) && { return std::move(cls(c)); }
  Node&& attr(std::string_view name, std::string_view value) && { return std::move(attr(name, value)); }
  Node&& flag(std::string_view name, bool on) && { return std::move(flag(name, on)); }
  Node&& with_key(std::string_view k) && { return std::move(with_key(k)); }
  Node&& on(std::string_view event, std::string_view action, std::string_view arg = {}) && {
    return std::move(on(event, action, arg));
  }
  Node&& add(Node child) && { return std::move(add(std::move(child))); }
  Node&& add_text(std::string_view t) && { return std::move(add_text(t)); }

  const std::string* attribute(std::string_view name) const;
  // The text of the node and everything under it, in document order.
  std::string text_content() const;
};

inline Node el(std::string_view tag) {
  Node n;
  n.tag = tag;
  return n;
}

inline Node el(std::string_view tag, std::string_view cls) { return el(tag).cls(cls); }

inline Node txt(std::string_view t) {
  Node n;
  n.text = t;
  return n;
}

// The identity by which a child is matched across builds.
std::string identity(const Node& child, std::size_t position);

// The wire form of `node`. With `previous` (the tree the page holds now), a subtree equal to its
// counterpart there is sent as a mark that tells the page to keep what it has, and so are the
// attributes and the handlers of an element that equal those of its counterpart.
nlohmann::json to_wire(const Node& node, const Node* previous = nullptr);
// The same as compact JSON text, appended to `out`: a rebuild of the page writes it straight, without
// building the document first.
void append_wire(std::string& out, const Node& node, const Node* previous = nullptr);

}  // namespace riruza::ui
