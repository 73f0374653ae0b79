#include "util/json_strict.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace riruza::json {

namespace {

std::string format_float(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

Value from_document(const nlohmann::json& doc) {
  Value v;
  using T = nlohmann::json::value_t;
  switch (doc.type()) {
    case T::null:
    case T::discarded:
      break;
    case T::boolean:
      v.kind = Value::Kind::Bool;
      v.boolean = doc.get<bool>();
      break;
    case T::number_unsigned:
      v.kind = Value::Kind::Unsigned;
      v.unsigned_value = doc.get<std::uint64_t>();
      break;
    case T::number_integer: {
      auto n = doc.get<std::int64_t>();
      if (n >= 0) {
        v.kind = Value::Kind::Unsigned;
        v.unsigned_value = static_cast<std::uint64_t>(n);
      } else {
        v.kind = Value::Kind::Signed;
        v.signed_value = n;
      }
      break;
    }
    case T::number_float:
      v.kind = Value::Kind::Float;
      v.float_value = doc.get<double>();
      break;
    case T::string:
      v.kind = Value::Kind::String;
      v.string = doc.get_ref<const std::string&>();
      break;
    case T::array:
      v.kind = Value::Kind::Array;
      v.items.reserve(doc.size());
      for (const auto& item : doc) v.items.push_back(from_document(item));
      break;
    case T::object:
      v.kind = Value::Kind::Object;
      v.members.reserve(doc.size());
      for (auto it = doc.begin(); it != doc.end(); ++it) {
        v.members.push_back(Member{it.key(), {}, from_document(it.value())});
      }
      break;
    case T::binary:
      v.kind = Value::Kind::Array;
      break;
  }
  return v;
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Unsigned: return "integer `" + std::to_string(v.unsigned_value) + "`";
    case Value::Kind::Signed: return "integer `" + std::to_string(v.signed_value) + "`";
    case Value::Kind::Float: return "floating point `" + format_float(v.float_value) + "`";
    case Value::Kind::String: return "string " + text::quoted(v.string);
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

namespace {
Pos where(const Value& v) {
  bool container = v.kind == Value::Kind::Array || v.kind == Value::Kind::Object;
  return container ? v.start : v.end;
}
}  // namespace

Error invalid_type(const Value& v, std::string_view expected) {
  return Error{"invalid type: " + describe(v) + ", expected " + std::string(expected), where(v)};
}

Error invalid_value(const Value& v, std::string_view expected) {
  return Error{"invalid value: " + describe(v) + ", expected " + std::string(expected), where(v)};
}

std::optional<Error> read_into(const Value& v, std::string& out) {
  if (v.kind != Value::Kind::String) return invalid_type(v, "a string");
  out = v.string;
  return std::nullopt;
}

std::optional<Error> read_into(const Value& v, bool& out) {
  if (v.kind != Value::Kind::Bool) return invalid_type(v, "a boolean");
  out = v.boolean;
  return std::nullopt;
}

namespace {
template <class U>
std::optional<Error> read_unsigned(const Value& v, U& out, std::string_view expected) {
  if (v.kind == Value::Kind::Signed) return invalid_value(v, expected);
  if (v.kind != Value::Kind::Unsigned) return invalid_type(v, expected);
  if (v.unsigned_value > std::numeric_limits<U>::max()) return invalid_value(v, expected);
  out = static_cast<U>(v.unsigned_value);
  return std::nullopt;
}
}  // namespace

std::optional<Error> read_into(const Value& v, std::uint64_t& out) { return read_unsigned(v, out, "u64"); }
std::optional<Error> read_into(const Value& v, std::uint32_t& out) { return read_unsigned(v, out, "u32"); }
std::optional<Error> read_into(const Value& v, std::uint16_t& out) { return read_unsigned(v, out, "u16"); }

std::optional<Error> read_into(const Value& v, std::vector<std::string>& out) {
  if (v.kind != Value::Kind::Array) return invalid_type(v, "a sequence");
  std::vector<std::string> items;
  items.reserve(v.items.size());
  for (const auto& item : v.items) {
    if (item.kind != Value::Kind::String) return invalid_type(item, "a string");
    items.push_back(item.string);
  }
  out = std::move(items);
  return std::nullopt;
}

std::optional<Error> read_variant(const Value& v, std::initializer_list<std::string_view> names,
                                  std::size_t& out) {
  if (v.kind != Value::Kind::String) return invalid_type(v, "variant identifier");
  std::size_t i = 0;
  for (auto n : names) {
    if (v.string == n) {
      out = i;
      return std::nullopt;
    }
    ++i;
  }
  std::string expected;
  i = 0;
  for (auto n : names) {
    if (i > 0) expected += (i + 1 == names.size()) ? (names.size() == 2 ? " or " : ", or ") : ", ";
    expected += "`" + std::string(n) + "`";
    ++i;
  }
  return Error{"unknown variant `" + text::escape_controls(v.string) + "`, expected " + expected, v.end};
}

namespace detail {

std::optional<Error> walk_struct(const Value& v, const StructLayout& layout,
                                 const std::function<std::optional<Error>(std::size_t, const Value&)>& visit) {
  const std::size_t n = layout.keys.size();
  if (v.kind == Value::Kind::Object) {
    std::vector<bool> seen(n, false);
    for (const auto& m : v.members) {
      std::size_t i = 0;
      while (i < n && layout.keys[i] != m.key) ++i;
      if (i == n) continue;
      if (seen[i]) return Error{"duplicate field `" + std::string(layout.keys[i]) + "`", m.key_end};
      seen[i] = true;
      if (m.value.is_null() && layout.presence[i] == Presence::Optional) continue;
      if (auto e = visit(i, m.value)) return e;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!seen[i] && layout.presence[i] == Presence::Required) {
        return Error{"missing field `" + std::string(layout.keys[i]) + "`", v.end};
      }
    }
    return std::nullopt;
  }
  if (v.kind == Value::Kind::Array) {
    const std::size_t count = v.items.size();
    for (std::size_t i = 0; i < count && i < n; ++i) {
      const Value& item = v.items[i];
      if (item.is_null() && layout.presence[i] == Presence::Optional) continue;
      if (auto e = visit(i, item)) return e;
    }
    for (std::size_t i = count; i < n; ++i) {
      if (layout.presence[i] == Presence::Required) {
        std::string expected = "struct " + std::string(layout.name) + " with " + std::to_string(n) +
                               (n == 1 ? " element" : " elements");
        return Error{"invalid length " + std::to_string(i) + ", expected " + expected, v.end};
      }
    }
    if (count > n) {
      return Error{"invalid length " + std::to_string(count) + ", expected fewer elements in array", v.end};
    }
    return std::nullopt;
  }
  return invalid_type(v, "struct " + std::string(layout.name));
}

}  // namespace detail

}  // namespace riruza::json
