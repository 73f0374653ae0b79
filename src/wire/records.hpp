#pragma once
// JSON records exchanged with the hub, and the records that carry a search from the router to the walk.
//
// Outbound records convert to nlohmann::json through `to_json` (found by the library, so
// `nlohmann::json j = record;` and lists of records convert directly). The library's object keeps
// its members sorted, which is the order the hub receives. Absent optional members are left out,
// never written as null.
//
// Inbound records are read with the strict reader from their object or array form; the messages
// are the reader's, naming "struct <Record>".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "wire/device_policy.hpp"
#include "util/json_strict.hpp"

namespace riruza {

// ---- Outbound ---------------------------------------------------------------------------------

// One file or folder of a listing.
struct NorlResourceMetadata {
  std::optional<std::string> name;
  std::string type;
  std::string uri;
  std::string mime_type;
  std::string content_type;
  std::optional<std::string> extra_type;
  std::optional<std::uint64_t> size;
  std::string last_modified;
  std::optional<std::string> access_method;
  bool operator==(const NorlResourceMetadata&) const = default;
};

struct NorlResourceSuggestion {
  std::string data_source_root;
  std::string path;
  bool is_directory = false;
  std::optional<std::uint64_t> size;
  std::optional<std::string> modified;
  std::optional<std::string> data_source_name;
  bool operator==(const NorlResourceSuggestion&) const = default;
};

struct NorlResourceSuggestionsResponse {
  std::vector<NorlResourceSuggestion> suggestions;
  bool has_more = false;
  bool operator==(const NorlResourceSuggestionsResponse&) const = default;
};

struct NorlResourceMetadataBrief {
  std::optional<std::string> title;
  std::optional<std::string> last_modified;
  std::optional<std::uint64_t> size;
  std::optional<std::string> mime_type;
  bool operator==(const NorlResourceMetadataBrief&) const = default;
};

struct NorlCharacterRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const NorlCharacterRange&) const = default;
};

struct NorlTextMatchContext {
  std::string before;
  std::string after;
  bool operator==(const NorlTextMatchContext&) const = default;
};

struct NorlTextMatch {
  std::string type = "text";
  std::string resource_uri;
  std::optional<std::uint64_t> line_number;
  NorlCharacterRange character_range;
  std::string text;
  std::optional<NorlTextMatchContext> context;
  bool operator==(const NorlTextMatch&) const = default;
};

// One matching line with the lines around it; offsets are bytes within the line.
struct NorlContentMatch {
  std::uint64_t line_number = 0;
  std::string content;
  std::vector<std::string> context_before;
  std::vector<std::string> context_after;
  std::uint64_t match_start = 0;
  std::uint64_t match_end = 0;
  bool operator==(const NorlContentMatch&) const = default;
};

// One resource found by a search.
struct NorlResourceMatch {
  std::string resource_uri;
  std::string resource_path;
  std::string resource_type;
  NorlResourceMetadataBrief resource_metadata;
  std::vector<NorlTextMatch> matches;
  std::vector<NorlContentMatch> content_matches;  // left out of the JSON when empty
  double score = 1.0;                             // written with a fraction part; null when not finite
  bool operator==(const NorlResourceMatch&) const = default;
};

struct NorlResourceSearchResult {
  std::vector<NorlResourceMatch> matches;
  std::optional<std::uint64_t> total_matches;
  std::optional<std::string> error_message;
  bool operator==(const NorlResourceSearchResult&) const = default;
};

// The device ceiling as the hub sees it; path additions stay local.
struct DevicePolicyReport {
  std::vector<RootPathOption> root_paths;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> capabilities;
  bool operator==(const DevicePolicyReport&) const = default;
};

DevicePolicyReport make_device_policy_report(const DevicePolicy& policy);

// One item of a device.browse listing.
struct DeviceBrowseEntry {
  std::string name;
  std::string path;
  bool is_directory = false;
  std::optional<std::uint64_t> size;
  std::optional<std::string> modified_at;
  bool operator==(const DeviceBrowseEntry&) const = default;
};

void to_json(nlohmann::json& j, const NorlResourceMetadata& r);
void to_json(nlohmann::json& j, const NorlResourceSuggestionsResponse& r);
void to_json(nlohmann::json& j, const NorlResourceSuggestion& r);
void to_json(nlohmann::json& j, const NorlResourceSearchResult& r);
void to_json(nlohmann::json& j, const NorlResourceMatch& r);
void to_json(nlohmann::json& j, const NorlResourceMetadataBrief& r);
void to_json(nlohmann::json& j, const NorlTextMatch& r);
void to_json(nlohmann::json& j, const NorlTextMatchContext& r);
void to_json(nlohmann::json& j, const NorlCharacterRange& r);
void to_json(nlohmann::json& j, const NorlContentMatch& r);
void to_json(nlohmann::json& j, const DevicePolicyReport& r);
void to_json(nlohmann::json& j, const DeviceBrowseEntry& r);

// ---- Inbound ----------------------------------------------------------------------------------

// The "options" of fs.list.
struct NorlFsListOptions {
  std::optional<std::uint64_t> depth;
  std::optional<std::uint64_t> page_size;
  std::optional<std::string> page_token;
  bool operator==(const NorlFsListOptions&) const = default;
};

// The options of fs.search; the search applies the defaults of absent members.
struct NorlResourceSearchOptions {
  std::optional<std::string> path;
  std::optional<bool> case_sensitive;
  std::optional<std::uint64_t> page_size;
  std::optional<std::string> content_pattern;
  std::optional<std::string> resource_pattern;
  std::optional<std::string> date_after;
  std::optional<std::string> date_before;
  std::optional<std::uint64_t> size_min;
  std::optional<std::uint64_t> size_max;
  std::optional<std::uint64_t> context_lines;
  std::optional<std::uint64_t> max_matches_per_file;
  std::optional<std::string> result_level;
  std::optional<std::string> page_token;
  std::optional<bool> regex_pattern;
  bool operator==(const NorlResourceSearchOptions&) const = default;
};

// The params of fs.search.
struct NorlFsSearchWireParams {
  NorlResourceSearchOptions options;
  bool operator==(const NorlFsSearchWireParams&) const = default;
};

struct NorlGitStageAndCommitParams {
  std::vector<std::string> changed_resources;
  std::string message;
  bool operator==(const NorlGitStageAndCommitParams&) const = default;
};

struct NorlOnBehalfOf {
  std::string user_id;
  std::optional<std::string> name;
  bool operator==(const NorlOnBehalfOf&) const = default;
};

// The user on whose behalf the hub sends a request ("actingUser" of the envelope).
struct NorlActingUser {
  std::string user_id;
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> kind;
  std::optional<NorlOnBehalfOf> on_behalf_of;
  bool operator==(const NorlActingUser&) const = default;
};


// One grant of a norl.grantsSync push.
struct NorlGrantSyncEntry {
  std::string ds_connection_id;
  std::optional<std::string> ds_id;
  std::optional<std::string> ds_name;
  std::string root_path;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> capabilities;
  std::string workspace_id;
  std::string workspace_name;
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
  bool revoked = false;
  bool disabled = false;
  std::optional<std::string> reason;
  bool operator==(const NorlGrantSyncEntry&) const = default;
};

// Readers: each takes the object or the array form and fails with the reader's message; a value
// from the hub is read where it lies in the frame's document.
json::Read<NorlFsListOptions> read_fs_list_options(json::Node v);
json::Read<NorlFsSearchWireParams> read_fs_search_wire_params(json::Node v);
json::Read<NorlResourceSearchOptions> read_resource_search_options(json::Node v);
json::Read<NorlGitStageAndCommitParams> read_git_stage_and_commit_params(json::Node v);
json::Read<NorlActingUser> read_acting_user(json::Node v);
json::Read<NorlOnBehalfOf> read_on_behalf_of(json::Node v);
json::Read<NorlGrantSyncEntry> read_grant_sync_entry(json::Node v);
// The params of a grant push: an array of grants, refused whole when any grant cannot be read.
json::Read<std::vector<NorlGrantSyncEntry>> read_grant_sync_entries(json::Node v);

// fs.list's "options" member of `params`, read as NorlFsListOptions; a missing member or one that
// cannot be read gives every option absent.
NorlFsListOptions read_fs_list_options_lenient(const nlohmann::json& params);

// ---- Search carriers (no JSON form) -------------------------------------------------------------

// Size and date bounds of a search; present only when at least one bound is given.
struct NorlFindResourceFilters {
  std::optional<std::uint64_t> size_min;
  std::optional<std::uint64_t> size_max;
  std::optional<std::string> date_after;
  std::optional<std::string> date_before;
  bool operator==(const NorlFindResourceFilters&) const = default;
};

// How hits are reported and paged; absent members take the search's defaults.
struct NorlFindResourceOptions {
  std::optional<std::string> result_level;
  std::optional<std::uint64_t> context_lines;
  std::optional<std::uint64_t> max_matches_per_file;
  std::optional<std::uint64_t> page_size;
  std::optional<std::string> page_token;
  bool operator==(const NorlFindResourceOptions&) const = default;
};

// What to search for, as the request gave it (no defaults applied).
struct NorlFindResourceParams {
  std::optional<std::string> path;
  std::optional<std::string> resource_pattern;
  std::optional<std::string> content_pattern;
  std::optional<bool> regex_pattern;
  std::optional<bool> case_sensitive;
  std::optional<NorlFindResourceFilters> filters;
  NorlFindResourceOptions options;
  bool operator==(const NorlFindResourceParams&) const = default;
};

struct NorlDataSourceInfo {
  std::string ds_connection_id;
  std::string root_path;  // the resolved search folder; empty when the path was refused
  bool operator==(const NorlDataSourceInfo&) const = default;
};

// The bounds a search ran with are the bounds it was given.
using NorlSearchCriteriaFilters = NorlFindResourceFilters;

// The criteria a search ran with, defaults applied.
struct NorlSearchCriteria {
  std::string path = ".";
  std::optional<std::string> resource_pattern;
  std::optional<std::string> content_pattern;
  bool regex_pattern = false;
  bool case_sensitive = false;
  std::optional<NorlSearchCriteriaFilters> filters;
  std::string result_level = "fragment";
  std::uint64_t context_lines = 2;
  std::uint64_t max_matches_per_file = 5;
  bool operator==(const NorlSearchCriteria&) const = default;
};

// The answer of one search: a page of hits, the number of hits before paging, and the reason when
// the search could not run. Only matches, total_matches and error_message reach the hub.
struct NorlFindResourceResult {
  NorlDataSourceInfo data_source;
  NorlSearchCriteria criteria;
  std::vector<NorlResourceMatch> matches;
  std::uint64_t total_matches = 0;
  std::uint64_t page_size = 20;
  std::optional<std::string> next_page_token;
  bool has_more = false;
  std::optional<std::string> error_message;
  bool operator==(const NorlFindResourceResult&) const = default;
};

}  // namespace riruza

namespace riruza::json {
// Nested reading of the inbound records (a list of grants, an options member).
std::optional<Error> read_into(Node v, NorlFsListOptions& out);
std::optional<Error> read_into(Node v, NorlResourceSearchOptions& out);
std::optional<Error> read_into(Node v, NorlFsSearchWireParams& out);
std::optional<Error> read_into(Node v, NorlGitStageAndCommitParams& out);
std::optional<Error> read_into(Node v, NorlOnBehalfOf& out);
std::optional<Error> read_into(Node v, NorlActingUser& out);
std::optional<Error> read_into(Node v, NorlGrantSyncEntry& out);
}  // namespace riruza::json
