/*
 * Reads the hub's output-cutting options into structs and writes the report of what was cut back
 * as JSON. The options nest: the config holds keepLines, that holds stdout and stderr, and each
 * read_into handles one inner level.
 */
#include "dispatch/execute_options.hpp"

#include <optional>
#include <utility>

namespace riruza {

namespace json {
std::optional<Error> read_into(Node v, OutputTruncationLines& out) {
  auto lines = read_struct<OutputTruncationLines>(v, "OutputTruncationLines",
                                                  {
                                                      field("head", &OutputTruncationLines::head, Presence::Optional),
                                                      field("tail", &OutputTruncationLines::tail, Presence::Optional),
                                                  });
  // An error is returned before out is touched, so a failed read leaves the caller's value as it
  // was; nullopt means success.
  if (!lines) return std::move(lines).error();
  out = std::move(lines).value();
  return std::nullopt;
}

std::optional<Error> read_into(Node v, OutputTruncationKeepLines& out) {
  auto keep = read_struct<OutputTruncationKeepLines>(
      v, "OutputTruncationKeepLines",
      {
          field("stdout", &OutputTruncationKeepLines::stdout, Presence::Optional),
          field("stderr", &OutputTruncationKeepLines::stderr, Presence::Optional),
      });
  if (!keep) return std::move(keep).error();
  out = std::move(keep).value();
  return std::nullopt;
}
}  // namespace json

json::Read<OutputTruncationConfig> read_output_truncation_config(json::Node v) {
  return json::read_struct<OutputTruncationConfig>(
      v, "OutputTruncationConfig",
      {json::field("keepLines", &OutputTruncationConfig::keep_lines, json::Presence::Optional)});
}

// nlohmann finds the to_json overloads by name and signature when such a value is assigned to a
// json.
void to_json(nlohmann::json& j, const TruncatedInfoEntry& entry) {
  j = nlohmann::json{{"originalLines", entry.original_lines}, {"keptLines", entry.kept_lines}};
}

void to_json(nlohmann::json& j, const ExecuteTruncatedInfo& info) {
  // Starting from an object makes a report without either stream {} rather than null.
  j = nlohmann::json::object();
  if (info.stdout) j["stdout"] = *info.stdout;
  if (info.stderr) j["stderr"] = *info.stderr;
}

}  // namespace riruza
