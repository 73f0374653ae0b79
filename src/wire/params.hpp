#pragma once
// Lenient reading of hub request members, from the document json::parse_document gives: a member
// counts only when it has the expected JSON type (a text a string, a flag a boolean, a count a
// non-negative integer); anything else, or a missing member, or a value that is not an object,
// takes the default. Params that form a fixed record, where a wrong member fails the request, are
// read strictly instead (util/json_strict.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace riruza::params {

// The member's value, or null when `value` is not an object or has no such member.
inline const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

inline std::optional<std::string> text(const nlohmann::json& value, std::string_view key) {
  auto* m = member(value, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

inline std::string text_or(const nlohmann::json& value, std::string_view key, std::string_view fallback) {
  auto found = text(value, key);
  return found ? std::move(*found) : std::string(fallback);
}

inline std::optional<bool> flag(const nlohmann::json& value, std::string_view key) {
  auto* m = member(value, key);
  if (m == nullptr || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

// JSON integers that are not negative; fractions, negative numbers and other types give none.
inline std::optional<std::uint64_t> count(const nlohmann::json& value, std::string_view key) {
  auto* m = member(value, key);
  if (m == nullptr || !m->is_number_integer()) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  auto signed_value = m->get<std::int64_t>();
  if (signed_value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(signed_value);
}

// The member "options" (or any other object member); null when absent or not an object.
inline const nlohmann::json& object_or_null(const nlohmann::json& value, std::string_view key) {
  static const nlohmann::json kNull;
  auto* m = member(value, key);
  return m != nullptr && m->is_object() ? *m : kNull;
}

}  // namespace riruza::params
