// Arbitrary bytes through both JSON entry points and every inbound record reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wire/records.hpp"
#include "util/json_wire.hpp"

namespace {

using namespace riruza;

void read_all_records(json::Node v) {
  (void)read_fs_list_options(v);
  (void)read_fs_search_wire_params(v);
  (void)read_resource_search_options(v);
  (void)read_git_stage_and_commit_params(v);
  (void)read_acting_user(v);
  (void)read_on_behalf_of(v);
  (void)read_grant_sync_entry(v);
  (void)read_grant_sync_entries(v);
}

// The record and one level below it, so that a message's params and envelope members are reached.
void read_tree(json::Node v) {
  read_all_records(v);
  for (std::size_t i = 0; i < v.size(); ++i) read_all_records(v.item(i));
  (void)v.each_member([](std::string_view, json::Pos, json::Node member) {
    read_all_records(member);
    return std::optional<json::Error>();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto doc = json::parse_document(text); doc.ok()) {
    read_tree(*doc);
    (void)read_fs_list_options_lenient(*doc);
    (void)json::dump(*doc);
  }
  if (auto value = json::parse(text); value.ok()) {
    read_tree(*value);
  } else {
    (void)value.error().to_string();
  }
  return 0;
}
