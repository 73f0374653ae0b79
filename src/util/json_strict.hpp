#pragma once
// Strict reading of JSON records: a wrong, missing or repeated member fails the whole record. For
// what must be exactly right or refused: the settings files, HTTP bodies from the hub and activity
// log lines read back (from the tree json::parse gives, json_text.hpp), and the hub requests whose
// params form a fixed record (from the frame's document, where they lie). Hub request members that
// fall back to a default when wrong are read leniently instead (wire/params.hpp).
// The record reader accepts the object and the array form of a record, with messages in one fixed
// wording:
//   missing field `x`, duplicate field `x`, invalid type: <found>, expected <what>,
//   invalid value: <found>, expected <what>, invalid length N, expected <what>,
//   unknown variant `x`, expected `a` or `b`
// followed by " at line L column C" when the value was read from text.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_text.hpp"
#include "util/result.hpp"

namespace riruza::json {

// A value a record is read from, looked at where it lies: a node of the tree json::parse gives, or
// of a document (a hub frame), which has no positions and holds each key once, in key order.
class Node {
 public:
  Node(const Value& tree) : tree_(&tree) {}
  Node(const nlohmann::json& doc) : doc_(&doc) {}

  // A document's integer counts as Unsigned when it is not negative, whichever way it is stored.
  Value::Kind kind() const;
  bool is_null() const { return kind() == Value::Kind::Null; }
  bool boolean() const { return tree_ ? tree_->boolean : doc_->get<bool>(); }
  std::uint64_t unsigned_value() const;
  std::int64_t signed_value() const { return tree_ ? tree_->signed_value : doc_->get<std::int64_t>(); }
  double float_value() const { return tree_ ? tree_->float_value : doc_->get<double>(); }
  const std::string& string() const { return tree_ ? tree_->string : doc_->get_ref<const std::string&>(); }
  // The elements of an array.
  std::size_t size() const;
  Node item(std::size_t i) const { return tree_ ? Node(tree_->items[i]) : Node((*doc_)[i]); }
  // Calls visit(key, key's end, value) for each member of an object until one gives an error.
  template <class Visit>
  std::optional<Error> each_member(Visit&& visit) const;
  // Where the value starts and ends in its text; unknown in a document.
  Pos start() const { return tree_ ? tree_->start : Pos{}; }
  Pos end() const { return tree_ ? tree_->end : Pos{}; }
  // The tree node; none in a document.
  const Value* tree() const { return tree_; }

 private:
  const Value* tree_ = nullptr;
  const nlohmann::json* doc_ = nullptr;
};

template <class Visit>
std::optional<Error> Node::each_member(Visit&& visit) const {
  if (tree_) {
    for (const auto& m : tree_->members) {
      if (auto e = visit(std::string_view(m.key), m.key_end, Node(m.value))) return e;
    }
  } else if (doc_->is_object()) {
    for (const auto& [key, value] : doc_->get_ref<const nlohmann::json::object_t&>()) {
      if (auto e = visit(std::string_view(key), Pos{}, Node(value))) return e;
    }
  }
  return std::nullopt;
}

// How a found value is named in messages: null, boolean `true`, integer `5`, string "x", sequence, map.
std::string describe(Node v);
Error invalid_type(Node v, std::string_view expected);
Error invalid_value(Node v, std::string_view expected);

// Plain readers; each fails with invalid_type (or invalid_value) at the value.
std::optional<Error> read_into(Node v, std::string& out);                // "a string"
std::optional<Error> read_into(Node v, bool& out);                       // "a boolean"
std::optional<Error> read_into(Node v, std::uint64_t& out);              // "u64"
std::optional<Error> read_into(Node v, std::uint32_t& out);              // "u32"
std::optional<Error> read_into(Node v, std::uint16_t& out);              // "u16"
std::optional<Error> read_into(Node v, std::vector<std::string>& out);   // "a sequence"
// A unit variant by its exact name; `out` is the index in `names`.
std::optional<Error> read_variant(Node v, std::initializer_list<std::string_view> names, std::size_t& out);

enum class Presence : std::uint8_t {
  Required,   // missing key: "missing field `k`"; null is a wrong type
  Optional,   // missing key or null: absent
  Defaulted,  // missing key: the record's initial value stays; null is a wrong type
};

template <class T>
struct Field {
  std::string_view key;
  Presence presence;
  std::function<std::optional<Error>(Node, T&)> read;
};

namespace detail {
template <class M>
std::optional<Error> read_member(Node v, M& out) {
  return read_into(v, out);
}
template <class M>
std::optional<Error> read_member(Node v, std::optional<M>& out) {
  M m{};
  if (auto e = read_member(v, m)) return e;
  out = std::move(m);
  return std::nullopt;
}
template <class M>
std::optional<Error> read_member(Node v, std::vector<M>& out) {
  if (v.kind() != Value::Kind::Array) return invalid_type(v, "a sequence");
  std::vector<M> items;
  const std::size_t count = v.size();
  items.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    M m{};
    if (auto e = read_member(v.item(i), m)) return e;
    items.push_back(std::move(m));
  }
  out = std::move(items);
  return std::nullopt;
}
inline std::optional<Error> read_member(Node v, std::vector<std::string>& out) {
  return read_into(v, out);
}

struct StructLayout {
  std::string_view name;
  std::vector<std::string_view> keys;
  std::vector<Presence> presence;
};
// Walks an object or array against the layout, calling visit(field index, value) in document
// order; returns the first error.
std::optional<Error> walk_struct(Node v, const StructLayout& layout,
                                 const std::function<std::optional<Error>(std::size_t, Node)>& visit);
}  // namespace detail

// A member read by the plain readers or by a read_into overload found beside the member's type.
template <class T, class M>
Field<T> field(std::string_view key, M T::*member, Presence presence) {
  return {key, presence, [member](Node v, T& obj) { return detail::read_member(v, obj.*member); }};
}

// Reads record `name` (as in "struct <name>") from its object or array form into `init`, whose
// members hold the defaults of Defaulted and Optional fields.
template <class T>
Read<T> read_struct(Node v, std::string_view name, const std::vector<Field<T>>& fields, T init = T{}) {
  detail::StructLayout layout{name, {}, {}};
  for (const auto& f : fields) {
    layout.keys.push_back(f.key);
    layout.presence.push_back(f.presence);
  }
  auto err = detail::walk_struct(v, layout, [&](std::size_t i, Node value) {
    return fields[i].read(value, init);
  });
  if (err) return fail(std::move(*err));
  return init;
}

}  // namespace riruza::json
