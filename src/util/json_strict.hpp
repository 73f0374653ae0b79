#pragma once
// Strict reading of JSON records from the tree json::parse gives (json_text.hpp): a wrong, missing
// or repeated member fails the whole record. For what must be exactly right or refused: the settings
// files, HTTP bodies from the hub, activity log lines read back, and the hub requests whose params
// form a fixed record (through from_document). Hub request members that fall back to a default
// when wrong are read leniently instead (wire/params.hpp).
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

#include <nlohmann/json_fwd.hpp>

#include "util/json_text.hpp"
#include "util/result.hpp"

namespace riruza::json {

// The same tree from an already parsed document (no positions, no repeated keys).
Value from_document(const nlohmann::json& doc);

// How a found value is named in messages: null, boolean `true`, integer `5`, string "x", sequence, map.
std::string describe(const Value& v);
Error invalid_type(const Value& v, std::string_view expected);
Error invalid_value(const Value& v, std::string_view expected);

// Plain readers; each fails with invalid_type (or invalid_value) at the value.
std::optional<Error> read_into(const Value& v, std::string& out);                // "a string"
std::optional<Error> read_into(const Value& v, bool& out);                       // "a boolean"
std::optional<Error> read_into(const Value& v, std::uint64_t& out);              // "u64"
std::optional<Error> read_into(const Value& v, std::uint32_t& out);              // "u32"
std::optional<Error> read_into(const Value& v, std::uint16_t& out);              // "u16"
std::optional<Error> read_into(const Value& v, std::vector<std::string>& out);   // "a sequence"
// A unit variant by its exact name; `out` is the index in `names`.
std::optional<Error> read_variant(const Value& v, std::initializer_list<std::string_view> names,
                                  std::size_t& out);

enum class Presence : std::uint8_t {
  Required,   // missing key: "missing field `k`"; null is a wrong type
  Optional,   // missing key or null: absent
  Defaulted,  // missing key: the record's initial value stays; null is a wrong type
};

template <class T>
struct Field {
  std::string_view key;
  Presence presence;
  std::function<std::optional<Error>(const Value&, T&)> read;
};

namespace detail {
template <class M>
std::optional<Error> read_member(const Value& v, M& out) {
  return read_into(v, out);
}
template <class M>
std::optional<Error> read_member(const Value& v, std::optional<M>& out) {
  M m{};
  if (auto e = read_member(v, m)) return e;
  out = std::move(m);
  return std::nullopt;
}
template <class M>
std::optional<Error> read_member(const Value& v, std::vector<M>& out) {
  if (v.kind != Value::Kind::Array) return invalid_type(v, "a sequence");
  std::vector<M> items;
  items.reserve(v.items.size());
  for (const auto& item : v.items) {
    M m{};
    if (auto e = read_member(item, m)) return e;
    items.push_back(std::move(m));
  }
  out = std::move(items);
  return std::nullopt;
}
inline std::optional<Error> read_member(const Value& v, std::vector<std::string>& out) {
  return read_into(v, out);
}

struct StructLayout {
  std::string_view name;
  std::vector<std::string_view> keys;
  std::vector<Presence> presence;
};
// Walks an object or array against the layout, calling visit(field index, value) in document
// order; returns the first error.
std::optional<Error> walk_struct(const Value& v, const StructLayout& layout,
                                 const std::function<std::optional<Error>(std::size_t, const Value&)>& visit);
}  // namespace detail

// A member read by the plain readers or by a read_into overload found beside the member's type.
template <class T, class M>
Field<T> field(std::string_view key, M T::*member, Presence presence) {
  return {key, presence, [member](const Value& v, T& obj) { return detail::read_member(v, obj.*member); }};
}

// Reads record `name` (as in "struct <name>") from its object or array form into `init`, whose
// members hold the defaults of Defaulted and Optional fields.
template <class T>
Read<T> read_struct(const Value& v, std::string_view name, const std::vector<Field<T>>& fields, T init = T{}) {
  detail::StructLayout layout{name, {}, {}};
  for (const auto& f : fields) {
    layout.keys.push_back(f.key);
    layout.presence.push_back(f.presence);
  }
  auto err = detail::walk_struct(v, layout, [&](std::size_t i, const Value& value) {
    return fields[i].read(value, init);
  });
  if (err) return fail(std::move(*err));
  return init;
}

}  // namespace riruza::json
