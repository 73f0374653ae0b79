#pragma once
// The one place where JSON text from outside (hub frames, files read back) becomes a document.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace riruza::json {

inline constexpr int kMaxNesting = 128;

// Parses one JSON document; nesting deeper than kMaxNesting is refused like malformed text.
Result<nlohmann::json, std::string> parse_document(std::string_view text);

// Compact text; members of objects in ascending key order; invalid UTF-8 becomes U+FFFD.
std::string dump(const nlohmann::json& doc);

// Two-space pretty text in the document's own member order, no final line feed.
std::string dump_pretty(const nlohmann::ordered_json& doc);

}  // namespace riruza::json
