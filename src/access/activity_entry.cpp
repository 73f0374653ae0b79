/*
 * Keeps log entries small by swapping long texts for a marker that tells their size. Params are
 * judged first: a costing walk with a fixed budget decides whether they can be kept in shortened
 * form, and only those that pass are walked again and shortened in place. Params that fail become
 * a single marker string, so the shortening walk works on values of bounded size.
 */
#include "access/activity_entry.hpp"

#include <vector>

#include "util/json_wire.hpp"

namespace riruza {

namespace {

// A text of exactly 65536 bytes stays; one of 100000 becomes "<omitted: 100000 bytes>", 23 bytes
// long.
void shrink(std::string& text) {
  if (text.size() > kMaxLoggedTextBytes) text = omitted_marker(text.size());
}

void shrink(std::optional<std::string>& text) {
  if (text) shrink(*text);
}

void shrink_json(nlohmann::json& root) {
  // An explicit stack instead of recursion, so deep nesting uses the heap rather than the call
  // stack.
  std::vector<nlohmann::json*> pending{&root};
  while (!pending.empty()) {
    nlohmann::json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      shrink(v->get_ref<std::string&>());
    } else if (v->is_array()) {
      for (auto& item : *v) pending.push_back(&item);
    } else if (v->is_object()) {
      auto& members = v->get_ref<nlohmann::json::object_t&>();
      // Long keys are gathered first, since extracting a member while looping over the map would
      // invalidate the loop's iterator. Renaming ends before member addresses are pushed, so no
      // pending pointer refers to a member dropped in a clash.
      std::vector<std::string> long_keys;
      for (const auto& [key, value] : members) {
        if (key.size() > kMaxLoggedTextBytes) long_keys.push_back(key);
      }
      for (const auto& key : long_keys) {
        auto node = members.extract(key);
        node.key() = omitted_marker(key.size());
        members.insert(std::move(node));  // a clash with an existing member keeps that member
      }
      for (auto& [key, value] : members) pending.push_back(&value);
    }
  }
}

// Takes what `value` would cost kept, its long texts shortened, from `budget`; false once the
// budget is spent, without looking further.
bool fits(const nlohmann::json& value, std::size_t& budget) {
  auto take = [&budget](std::size_t cost) {
    if (cost > budget) return false;
    budget -= cost;
    return true;
  };
  auto text_cost = [](std::size_t bytes) {
    return bytes > kMaxLoggedTextBytes ? omitted_marker(bytes).size() : bytes;
  };
  // Each value costs at least this much, so the budget bounds the depth of the recursion too.
  if (!take(sizeof(nlohmann::json))) return false;
  if (value.is_string()) return take(text_cost(value.get_ref<const std::string&>().size()));
  if (value.is_array()) {
    for (const auto& item : value) {
      if (!fits(item, budget)) return false;
    }
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
      if (!take(text_cost(key.size())) || !fits(member, budget)) return false;
    }
  }
  return true;
}

bool too_large_to_keep(const nlohmann::json& params) {
  std::size_t budget = kMaxLoggedParamsBytes;
  return !fits(params, budget);
}

}  // namespace

NorlActingUser default_acting_user() { return NorlActingUser{"unknown", "", std::nullopt, std::nullopt, std::nullopt}; }

std::string omitted_marker(std::size_t bytes) { return "<omitted: " + std::to_string(bytes) + " bytes>"; }

void shrink_long_texts(ActivityLogEntry& entry) {
  shrink(entry.timestamp);
  shrink(entry.method);
  shrink(entry.ds_connection_id);
  shrink(entry.target_path);
  shrink(entry.outcome.message);
  shrink(entry.acting_user.user_id);
  shrink(entry.acting_user.email);
  shrink(entry.acting_user.name);
  shrink(entry.acting_user.kind);
  if (entry.acting_user.on_behalf_of) {
    shrink(entry.acting_user.on_behalf_of->user_id);
    shrink(entry.acting_user.on_behalf_of->name);
  }
  if (!entry.params) return;
  if (too_large_to_keep(*entry.params)) {
    entry.params = omitted_marker(json::dumped_size(*entry.params));
  } else {
    shrink_json(*entry.params);
  }
}

nlohmann::json params_to_keep(const nlohmann::json& params) {
  if (too_large_to_keep(params)) return omitted_marker(json::dumped_size(params));
  // The shortened copy costs no more than fits counted, so a later shrink_long_texts leaves it as
  // it is.
  nlohmann::json kept = params;
  shrink_json(kept);
  return kept;
}

}  // namespace riruza
