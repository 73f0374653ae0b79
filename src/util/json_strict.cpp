/*
 * Turns a parsed JSON value, from a tree or a document, into typed fields or into the first error
 * with its message and position. Node hides which of the two is being read. The readers ask for
 * its kind first and then take the matching accessor; that order matters, since a tree node
 * answers every accessor with whatever the field holds. walk_struct pairs the members of a record
 * with the field indexes of a layout and hands each value to a visitor, which read_struct builds
 * from the record's own readers. A filled optional is an error, nullopt is success.
 */
#include "util/json_strict.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace riruza::json {

namespace {

// Keeps a float recognisable in messages: to_chars writes 5.0 as "5", which becomes "5.0", while
// 1.5 and 1e+30 already show what they are. The n in the search keeps the suffix off inf and nan.
std::string format_float(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

Value::Kind Node::kind() const {
  if (tree_) return tree_->kind;
  using T = nlohmann::json::value_t;
  switch (doc_->type()) {
    case T::null:
    case T::discarded:
      return Value::Kind::Null;
    case T::boolean:
      return Value::Kind::Bool;
    case T::number_unsigned:
      return Value::Kind::Unsigned;
    case T::number_integer:
      // A document may hold 5 in signed storage. Both storages must give one kind, or
      // read_unsigned would refuse the value.
      return doc_->get<std::int64_t>() >= 0 ? Value::Kind::Unsigned : Value::Kind::Signed;
    case T::number_float:
      return Value::Kind::Float;
    case T::string:
      return Value::Kind::String;
    case T::array:
    // An array by kind only: size() gives 0 for it, so the loops over elements read nothing from
    // it.
    case T::binary:
      return Value::Kind::Array;
    case T::object:
      return Value::Kind::Object;
  }
  return Value::Kind::Null;
}

std::uint64_t Node::unsigned_value() const {
  if (tree_) return tree_->unsigned_value;
  // Needs kind Unsigned: signed storage then holds no negative number, and the cast keeps the
  // value.
  return doc_->is_number_unsigned() ? doc_->get<std::uint64_t>() : static_cast<std::uint64_t>(doc_->get<std::int64_t>());
}

std::size_t Node::size() const {
  if (tree_) return tree_->items.size();
  return doc_->is_array() ? doc_->size() : 0;
}

std::string describe(Node v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.boolean() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Unsigned: return "integer `" + std::to_string(v.unsigned_value()) + "`";
    case Value::Kind::Signed: return "integer `" + std::to_string(v.signed_value()) + "`";
    case Value::Kind::Float: return "floating point `" + format_float(v.float_value()) + "`";
    case Value::Kind::String: return "string " + text::quoted(v.string());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

namespace {
// A container is reported at its opening bracket, a scalar at its last character. In a document
// both are unknown.
Pos where(Node v) {
  bool container = v.kind() == Value::Kind::Array || v.kind() == Value::Kind::Object;
  return container ? v.start() : v.end();
}
}  // namespace

Error invalid_type(Node v, std::string_view expected) {
  return Error{"invalid type: " + describe(v) + ", expected " + std::string(expected), where(v)};
}

Error invalid_value(Node v, std::string_view expected) {
  return Error{"invalid value: " + describe(v) + ", expected " + std::string(expected), where(v)};
}

std::optional<Error> read_into(Node v, std::string& out) {
  if (v.kind() != Value::Kind::String) return invalid_type(v, "a string");
  out = v.string();
  return std::nullopt;
}

std::optional<Error> read_into(Node v, bool& out) {
  if (v.kind() != Value::Kind::Bool) return invalid_type(v, "a boolean");
  out = v.boolean();
  return std::nullopt;
}

namespace {
template <class U>
std::optional<Error> read_unsigned(Node v, U& out, std::string_view expected) {
  const auto kind = v.kind();
  // A negative number is an integer out of range, hence invalid value; 5.0 is a Float and falls to
  // invalid type on the next line.
  if (kind == Value::Kind::Signed) return invalid_value(v, expected);
  if (kind != Value::Kind::Unsigned) return invalid_type(v, expected);
  // Compared before the cast, which would turn 70000 into 4464 for a u16.
  if (v.unsigned_value() > std::numeric_limits<U>::max()) return invalid_value(v, expected);
  out = static_cast<U>(v.unsigned_value());
  return std::nullopt;
}
}  // namespace

std::optional<Error> read_into(Node v, std::uint64_t& out) { return read_unsigned(v, out, "u64"); }
std::optional<Error> read_into(Node v, std::uint32_t& out) { return read_unsigned(v, out, "u32"); }
std::optional<Error> read_into(Node v, std::uint16_t& out) { return read_unsigned(v, out, "u16"); }

std::optional<Error> read_into(Node v, std::vector<std::string>& out) {
  if (v.kind() != Value::Kind::Array) return invalid_type(v, "a sequence");
  // Filled aside and moved over at the end, so a bad item leaves `out` as it was.
  std::vector<std::string> items;
  const std::size_t count = v.size();
  items.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Node item = v.item(i);
    if (item.kind() != Value::Kind::String) return invalid_type(item, "a string");
    items.push_back(item.string());
  }
  out = std::move(items);
  return std::nullopt;
}

std::optional<Error> read_variant(Node v, std::initializer_list<std::string_view> names, std::size_t& out) {
  if (v.kind() != Value::Kind::String) return invalid_type(v, "variant identifier");
  std::size_t i = 0;
  for (auto n : names) {
    if (v.string() == n) {
      out = i;
      return std::nullopt;
    }
    ++i;
  }
  std::string expected;
  i = 0;
  for (auto n : names) {
    // Two names read "`a` or `b`", three read "`a`, `b`, or `c`".
    if (i > 0) expected += (i + 1 == names.size()) ? (names.size() == 2 ? " or " : ", or ") : ", ";
    expected += "`" + std::string(n) + "`";
    ++i;
  }
  return Error{"unknown variant `" + text::escape_controls(v.string()) + "`, expected " + expected, v.end()};
}

namespace detail {

std::optional<Error> walk_struct(Node v, const StructLayout& layout,
                                 const std::function<std::optional<Error>(std::size_t, Node)>& visit) {
  const std::size_t n = layout.keys.size();
  const auto kind = v.kind();
  if (kind == Value::Kind::Object) {
    std::vector<bool> seen(n, false);
    auto member = [&](std::string_view key, Pos key_end, Node value) -> std::optional<Error> {
      std::size_t i = 0;
      while (i < n && layout.keys[i] != key) ++i;
      // Unknown keys are passed over, repeated ones too.
      if (i == n) return std::nullopt;
      if (seen[i]) return Error{"duplicate field `" + std::string(layout.keys[i]) + "`", key_end};
      // Marked before the null check, so a null Optional member still makes a second one with its
      // key a duplicate.
      seen[i] = true;
      if (value.is_null() && layout.presence[i] == Presence::Optional) return std::nullopt;
      return visit(i, value);
    };
    if (auto e = v.each_member(member)) return e;
    for (std::size_t i = 0; i < n; ++i) {
      if (!seen[i] && layout.presence[i] == Presence::Required) {
        return Error{"missing field `" + std::string(layout.keys[i]) + "`", v.end()};
      }
    }
    return std::nullopt;
  }
  if (kind == Value::Kind::Array) {
    const std::size_t count = v.size();
    // In the array form element i belongs to field i, so the order of the layout's keys is part of
    // the format.
    for (std::size_t i = 0; i < count && i < n; ++i) {
      const Node item = v.item(i);
      if (item.is_null() && layout.presence[i] == Presence::Optional) continue;
      if (auto e = visit(i, item)) return e;
    }
    // Runs only for a short array: with three Required fields and one element, i is 1 and the
    // message says "invalid length 1, expected struct ... with 3 elements".
    for (std::size_t i = count; i < n; ++i) {
      if (layout.presence[i] == Presence::Required) {
        std::string expected = "struct " + std::string(layout.name) + " with " + std::to_string(n) +
                               (n == 1 ? " element" : " elements");
        return Error{"invalid length " + std::to_string(i) + ", expected " + expected, v.end()};
      }
    }
    // Surplus elements are looked at last, so a wrong value among the first n is the error
    // reported.
    if (count > n) {
      return Error{"invalid length " + std::to_string(count) + ", expected fewer elements in array", v.end()};
    }
    return std::nullopt;
  }
  return invalid_type(v, "struct " + std::string(layout.name));
}

}  // namespace detail

}  // namespace riruza::json
