#pragma once
// The JSON forms around fs.execute's output cutting: the options the hub sends, and the report of what
// was cut.
#include <nlohmann/json.hpp>

#include "ops/execute_ops.hpp"
#include "util/json_strict.hpp"

namespace riruza {

// Object or array form; unknown keys ignored, null counting as absent.
json::Read<OutputTruncationConfig> read_output_truncation_config(json::Node v);

void to_json(nlohmann::json& j, const TruncatedInfoEntry& entry);
void to_json(nlohmann::json& j, const ExecuteTruncatedInfo& info);

}  // namespace riruza
