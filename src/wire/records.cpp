/*
 * Turns outbound records into JSON objects and reads inbound JSON into records. On the way out, a
 * to_json overload fills an object key by key, and the JSON library picks the overloads of nested
 * records and lists by type. On the way in, a reader passes a table of keys, member pointers and
 * presence rules to json::read_struct, and the read_into overloads at the end let records sit
 * inside other records. A failure travels back as a value, in json::Read or as an optional Error;
 * the lenient fs.list reader turns it into default options instead.
 */
#include "wire/records.hpp"

#include <cmath>

namespace riruza {

namespace {

// Tests whether the optional holds a value, not what the value is: a size of 0 or an empty string
// is still written, and an empty optional leaves the key out. Nested records work too, since the
// assignment converts them through their own to_json.
template <class T>
void put_present(nlohmann::json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

}  // namespace

void to_json(nlohmann::json& j, const NorlResourceMetadata& r) {
  // Replaces whatever j held before, so members of an earlier value cannot remain beside the new
  // ones.
  j = nlohmann::json::object();
  put_present(j, "name", r.name);
  j["type"] = r.type;
  j["uri"] = r.uri;
  j["mimeType"] = r.mime_type;
  j["contentType"] = r.content_type;
  put_present(j, "extraType", r.extra_type);
  put_present(j, "size", r.size);
  j["lastModified"] = r.last_modified;
  put_present(j, "accessMethod", r.access_method);
}

void to_json(nlohmann::json& j, const NorlResourceSuggestionsResponse& r) {
  j = nlohmann::json::object();
  // The list converts item by item through the NorlResourceSuggestion overload; an empty list is
  // written as [] and the key stays.
  j["suggestions"] = r.suggestions;
  j["hasMore"] = r.has_more;
}

void to_json(nlohmann::json& j, const NorlResourceSuggestion& r) {
  j = nlohmann::json::object();
  j["dataSourceRoot"] = r.data_source_root;
  j["path"] = r.path;
  j["isDirectory"] = r.is_directory;
  put_present(j, "size", r.size);
  put_present(j, "modified", r.modified);
  put_present(j, "dataSourceName", r.data_source_name);
}

void to_json(nlohmann::json& j, const NorlResourceSearchResult& r) {
  j = nlohmann::json::object();
  j["matches"] = r.matches;
  // A total of 0 is written as 0; a missing key means that no total was given.
  put_present(j, "totalMatches", r.total_matches);
  put_present(j, "errorMessage", r.error_message);
}

void to_json(nlohmann::json& j, const NorlResourceMatch& r) {
  j = nlohmann::json::object();
  j["resourceUri"] = r.resource_uri;
  j["resourcePath"] = r.resource_path;
  j["resourceType"] = r.resource_type;
  // Written as {} when its four members are absent. In the same way matches below becomes [] when
  // empty, unlike contentMatches, whose key disappears.
  j["resourceMetadata"] = r.resource_metadata;
  j["matches"] = r.matches;
  if (!r.content_matches.empty()) j["contentMatches"] = r.content_matches;
  // A double keeps its fraction part when written (1.0); the text form has no NaN or infinity.
  j["score"] = std::isfinite(r.score) ? nlohmann::json(r.score) : nlohmann::json(nullptr);
}

void to_json(nlohmann::json& j, const NorlResourceMetadataBrief& r) {
  // When the four members are absent, no key is set below and this line alone makes the result {};
  // a fresh j would stay null.
  j = nlohmann::json::object();
  put_present(j, "title", r.title);
  put_present(j, "lastModified", r.last_modified);
  put_present(j, "size", r.size);
  put_present(j, "mimeType", r.mime_type);
}

void to_json(nlohmann::json& j, const NorlTextMatch& r) {
  j = nlohmann::json::object();
  j["type"] = r.type;
  j["resourceUri"] = r.resource_uri;
  put_present(j, "lineNumber", r.line_number);
  j["characterRange"] = r.character_range;
  j["text"] = r.text;
  put_present(j, "context", r.context);
}

void to_json(nlohmann::json& j, const NorlTextMatchContext& r) {
  // In this library a braced list of pairs that start with a string becomes an object, not an
  // array of arrays. Both keys are written even when their texts are empty.
  j = nlohmann::json{{"before", r.before}, {"after", r.after}};
}

void to_json(nlohmann::json& j, const NorlCharacterRange& r) {
  // A start of 3 and an end of 7 give {"end":7,"start":3}: the order inside the braces has no
  // effect on the sorted object.
  j = nlohmann::json{{"start", r.start}, {"end", r.end}};
}

void to_json(nlohmann::json& j, const NorlContentMatch& r) {
  j = nlohmann::json::object();
  j["lineNumber"] = r.line_number;
  j["content"] = r.content;
  j["contextBefore"] = r.context_before;
  j["contextAfter"] = r.context_after;
  j["matchStart"] = r.match_start;
  j["matchEnd"] = r.match_end;
}

DevicePolicyReport make_device_policy_report(const DevicePolicy& policy) {
  // The values are matched to the report's members by position. Its last two members are both
  // lists of strings, so swapping them here could compile unnoticed.
  return DevicePolicyReport{policy.root_paths, policy.allowed_commands, policy.capabilities};
}

void to_json(nlohmann::json& j, const DevicePolicyReport& r) {
  j = nlohmann::json::object();
  // Set before the loop so that a policy without roots reports []; the loop alone would leave the
  // key out in that case.
  j["rootPaths"] = nlohmann::json::array();
  for (const auto& root : r.root_paths) j["rootPaths"].push_back(root_path_to_json(root));
  j["allowedCommands"] = r.allowed_commands;
  j["capabilities"] = r.capabilities;
}

void to_json(nlohmann::json& j, const DeviceBrowseEntry& r) {
  j = nlohmann::json::object();
  j["name"] = r.name;
  j["path"] = r.path;
  j["isDirectory"] = r.is_directory;
  put_present(j, "size", r.size);
  put_present(j, "modifiedAt", r.modified_at);
}

using json::field;
using json::Presence;

// The name given to read_struct is the one its error messages show. The array form of a record
// carries no keys, so the order of the table matters there: add a member at the place it is to
// have in the array.
json::Read<NorlFsListOptions> read_fs_list_options(json::Node v) {
  using R = NorlFsListOptions;
  return json::read_struct<R>(v, "NorlFsListOptions",
                              {
                                  field("depth", &R::depth, Presence::Optional),
                                  field("pageSize", &R::page_size, Presence::Optional),
                                  field("pageToken", &R::page_token, Presence::Optional),
                              });
}

// With 14 optional members, an empty object is a valid set of options. The table gives a type and
// a presence for one member at a time and relates no two of them, so a sizeMin of 10 with a
// sizeMax of 5 is read as given.
json::Read<NorlResourceSearchOptions> read_resource_search_options(json::Node v) {
  using R = NorlResourceSearchOptions;
  return json::read_struct<R>(v, "NorlResourceSearchOptions",
                              {
                                  field("path", &R::path, Presence::Optional),
                                  field("caseSensitive", &R::case_sensitive, Presence::Optional),
                                  field("pageSize", &R::page_size, Presence::Optional),
                                  field("contentPattern", &R::content_pattern, Presence::Optional),
                                  field("resourcePattern", &R::resource_pattern, Presence::Optional),
                                  field("dateAfter", &R::date_after, Presence::Optional),
                                  field("dateBefore", &R::date_before, Presence::Optional),
                                  field("sizeMin", &R::size_min, Presence::Optional),
                                  field("sizeMax", &R::size_max, Presence::Optional),
                                  field("contextLines", &R::context_lines, Presence::Optional),
                                  field("maxMatchesPerFile", &R::max_matches_per_file, Presence::Optional),
                                  field("resultLevel", &R::result_level, Presence::Optional),
                                  field("pageToken", &R::page_token, Presence::Optional),
                                  field("regexPattern", &R::regex_pattern, Presence::Optional),
                              });
}

// The options member must be there although its own members are optional: {"options":{}} can be
// read, {} is refused. Its value is read through the read_into overload for
// NorlResourceSearchOptions.
json::Read<NorlFsSearchWireParams> read_fs_search_wire_params(json::Node v) {
  using R = NorlFsSearchWireParams;
  return json::read_struct<R>(v, "NorlFsSearchWireParams", {field("options", &R::options, Presence::Required)});
}

// Neither member has a default, so params without the message or without the list of resources are
// refused.
json::Read<NorlGitStageAndCommitParams> read_git_stage_and_commit_params(json::Node v) {
  using R = NorlGitStageAndCommitParams;
  return json::read_struct<R>(v, "NorlGitStageAndCommitParams",
                              {
                                  field("changedResources", &R::changed_resources, Presence::Required),
                                  field("message", &R::message, Presence::Required),
                              });
}

json::Read<NorlOnBehalfOf> read_on_behalf_of(json::Node v) {
  using R = NorlOnBehalfOf;
  return json::read_struct<R>(v, "NorlOnBehalfOf",
                              {
                                  field("userId", &R::user_id, Presence::Required),
                                  field("name", &R::name, Presence::Optional),
                              });
}

// A fault inside onBehalfOf fails the whole user:
// {"userId":"u","email":"e","onBehalfOf":{"name":"x"}} is refused because the nested record lacks
// its userId.
json::Read<NorlActingUser> read_acting_user(json::Node v) {
  using R = NorlActingUser;
  return json::read_struct<R>(v, "NorlActingUser",
                              {
                                  field("userId", &R::user_id, Presence::Required),
                                  field("email", &R::email, Presence::Required),
                                  field("name", &R::name, Presence::Optional),
                                  field("kind", &R::kind, Presence::Optional),
                                  field("onBehalfOf", &R::on_behalf_of, Presence::Optional),
                              });
}

// The presence rule follows the member's type. Members held in a std::optional are Optional and
// can be told apart from empty ones later; plain lists, texts and flags are Defaulted, so a grant
// without "revoked" has revoked false and one without "allowedCommands" has an empty list. The
// connection id and the root path have no fallback.
json::Read<NorlGrantSyncEntry> read_grant_sync_entry(json::Node v) {
  using R = NorlGrantSyncEntry;
  return json::read_struct<R>(v, "NorlGrantSyncEntry",
                              {
                                  field("dsConnectionId", &R::ds_connection_id, Presence::Required),
                                  field("dsId", &R::ds_id, Presence::Optional),
                                  field("dsName", &R::ds_name, Presence::Optional),
                                  field("rootPath", &R::root_path, Presence::Required),
                                  field("allowedCommands", &R::allowed_commands, Presence::Defaulted),
                                  field("capabilities", &R::capabilities, Presence::Defaulted),
                                  field("workspaceId", &R::workspace_id, Presence::Defaulted),
                                  field("workspaceName", &R::workspace_name, Presence::Defaulted),
                                  field("projectId", &R::project_id, Presence::Optional),
                                  field("projectName", &R::project_name, Presence::Optional),
                                  field("revoked", &R::revoked, Presence::Defaulted),
                                  field("disabled", &R::disabled, Presence::Defaulted),
                                  field("reason", &R::reason, Presence::Optional),
                              });
}

json::Read<std::vector<NorlGrantSyncEntry>> read_grant_sync_entries(json::Node v) {
  std::vector<NorlGrantSyncEntry> entries;
  // A returned Error means failure here. The entries read up to that point are dropped with the
  // local list, so the caller cannot act on part of a push.
  if (auto e = json::detail::read_member(v, entries)) return fail(std::move(*e));
  return entries;
}

// The options are taken whole or not at all: with {"depth":2,"pageSize":"x"} the bad pageSize
// makes the strict reader fail, and the depth of 2 is lost as well.
NorlFsListOptions read_fs_list_options_lenient(const nlohmann::json& params) {
  if (!params.is_object()) return {};
  auto options = params.find("options");
  if (options == params.end()) return {};
  auto read = read_fs_list_options(*options);
  // The error is dropped here, so the caller cannot tell unreadable options from absent ones.
  return read ? std::move(read).value() : NorlFsListOptions{};
}

}  // namespace riruza

namespace riruza::json {

namespace {
// Bridges two conventions: a Read is true on success, while the returned optional holds a value on
// failure. On failure out is left untouched.
template <class T>
std::optional<Error> store(Read<T> read, T& out) {
  if (!read) return std::move(read).error();
  out = std::move(read).value();
  return std::nullopt;
}
}  // namespace

// These overloads share one name so that generic code can choose the reader by the type of out. A
// new inbound record that is to be nested needs its overload here and its declaration in the
// header.
std::optional<Error> read_into(Node v, NorlFsListOptions& out) { return store(read_fs_list_options(v), out); }
std::optional<Error> read_into(Node v, NorlResourceSearchOptions& out) {
  return store(read_resource_search_options(v), out);
}
std::optional<Error> read_into(Node v, NorlFsSearchWireParams& out) {
  return store(read_fs_search_wire_params(v), out);
}
std::optional<Error> read_into(Node v, NorlGitStageAndCommitParams& out) {
  return store(read_git_stage_and_commit_params(v), out);
}
std::optional<Error> read_into(Node v, NorlOnBehalfOf& out) { return store(read_on_behalf_of(v), out); }
std::optional<Error> read_into(Node v, NorlActingUser& out) { return store(read_acting_user(v), out); }
std::optional<Error> read_into(Node v, NorlGrantSyncEntry& out) { return store(read_grant_sync_entry(v), out); }

}  // namespace riruza::json
