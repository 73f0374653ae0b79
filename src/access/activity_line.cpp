/*
 * Turns a log entry into a line of JSON text and back. Writing appends straight to one string:
 * small helpers each add a complete value or key, and their callers place the commas between
 * members. Reading parses the line into a tree of nodes and fills the entry from a table of
 * members, each with its own reader and its rule for absence. Readers report an error for a value
 * they refuse, except that a bad acting user is swapped for the default.
 */
#include "access/activity_line.hpp"

#include <limits>
#include <optional>
#include <utility>

#include "util/json_wire.hpp"

namespace riruza {

namespace {

using json::Presence;
using json::Node;
using json::Value;

void put_string(std::string& out, std::string_view s) { json::string_append(out, s); }

// The key is not escaped, so it must hold no quote, backslash or control character. The colon is
// included; a comma before the key is the caller's to write.
void put_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;  // fixed ASCII keys
  out += "\":";
}

// Declaration order, absent members left out; written as text rather than through a document, whose
// every member would be allocated for each entry.
void put_acting_user(std::string& out, const NorlActingUser& user) {
  // These two members are written even when empty, so each optional one after them can lead with
  // its comma.
  out += R"({"userId":)";
  put_string(out, user.user_id);
  out += R"(,"email":)";
  put_string(out, user.email);
  if (user.name) {
    out += R"(,"name":)";
    put_string(out, *user.name);
  }
  if (user.kind) {
    out += R"(,"kind":)";
    put_string(out, *user.kind);
  }
  if (user.on_behalf_of) {
    out += R"(,"onBehalfOf":{"userId":)";
    put_string(out, user.on_behalf_of->user_id);
    if (user.on_behalf_of->name) {
      out += R"(,"name":)";
      put_string(out, *user.on_behalf_of->name);
    }
    out += '}';
  }
  out += '}';
}

// A success writes its status alone. An error of code 7 with message "no" gives
// {"status":"error","code":7,"message":"no"}.
void put_outcome(std::string& out, const ActivityOutcome& outcome) {
  if (outcome.success) {
    out += R"({"status":"success"})";
    return;
  }
  out += R"({"status":"error","code":)";
  out += std::to_string(outcome.code);
  out += ',';
  put_key(out, "message");
  put_string(out, outcome.message);
  out += '}';
}

// The range is tested before the cast narrows the value: 2147483647 is taken, 2147483648 is
// refused, and so is -2147483649. A value of another kind, such as a string, is a type error
// instead.
std::optional<json::Error> read_i32(Node v, std::int32_t& out) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (v.kind() == Value::Kind::Unsigned) {
    if (v.unsigned_value() > static_cast<std::uint64_t>(kMax)) return json::invalid_value(v, "i32");
    out = static_cast<std::int32_t>(v.unsigned_value());
    return std::nullopt;
  }
  if (v.kind() == Value::Kind::Signed) {
    if (v.signed_value() < kMin) return json::invalid_value(v, "i32");
    out = static_cast<std::int32_t>(v.signed_value());
    return std::nullopt;
  }
  return json::invalid_type(v, "i32");
}

std::optional<json::Error> read_outcome(Node v, ActivityOutcome& out) {
  if (v.kind() != Value::Kind::Object) return json::invalid_type(v, "internally tagged enum ActivityOutcome");
  // The status decides which members count: a success ignores whatever else the object holds.
  std::optional<Node> status;
  // The callback returns nullopt even after a match, so that the walk goes on and a second status
  // is found and refused.
  auto repeated = v.each_member([&](std::string_view key, json::Pos key_end, Node value) -> std::optional<json::Error> {
    if (key != "status") return std::nullopt;
    if (status) return json::Error{"duplicate field `status`", key_end};
    status = value;
    return std::nullopt;
  });
  if (repeated) return repeated;
  if (!status) return json::Error{"missing field `status`", v.end()};
  // The index into the list of names: 0 for success, 1 for error.
  std::size_t which = 0;
  if (auto err = json::read_variant(*status, {"success", "error"}, which)) return err;
  if (which == 0) {
    out = ActivityOutcome::ok();
    return std::nullopt;
  }
  // Filled as a local first, so `out` changes only once code and message have both been read.
  struct Failure {
    std::int32_t code = 0;
    std::string message;
  };
  auto failure = json::read_struct<Failure>(
      v, "variant ActivityOutcome::Error",
      {
          {"code", Presence::Required, [](Node c, Failure& f) { return read_i32(c, f.code); }},
          json::field("message", &Failure::message, Presence::Required),
      });
  if (!failure) return std::move(failure).error();
  out = ActivityOutcome::error(failure->code, std::move(failure->message));
  return std::nullopt;
}

}  // namespace

std::string activity_line(const ActivityLogEntry& entry) {
  std::string out;
  out.reserve(256);
  out += '{';
  put_key(out, "timestamp");
  put_string(out, entry.timestamp);
  out += ',';
  put_key(out, "method");
  put_string(out, entry.method);
  out += ',';
  put_key(out, "dsConnectionId");
  put_string(out, entry.ds_connection_id);
  // An optional member brings its own comma, so an absent one leaves no stray comma behind.
  if (entry.target_path) {
    out += ',';
    put_key(out, "targetPath");
    put_string(out, *entry.target_path);
  }
  out += ',';
  put_key(out, "outcome");
  put_outcome(out, entry.outcome);
  out += ',';
  put_key(out, "actingUser");
  put_acting_user(out, entry.acting_user);
  out += ',';
  put_key(out, "durationMs");
  out += std::to_string(entry.duration_ms);
  if (entry.params) {
    out += ',';
    put_key(out, "params");
    json::dump_append(out, *entry.params);
  }
  out += "}\n";
  return out;
}

// The read error is dropped, so a malformed user costs the entry its user and not the whole line.
NorlActingUser deserialize_acting_user_lenient(Node value) {
  auto user = read_acting_user(value);
  if (!user) return default_acting_user();
  return std::move(user).value();
}

json::Read<ActivityLogEntry> parse_activity_line(std::string_view line) {
  auto doc = json::parse(line);
  if (!doc) return fail(std::move(doc).error());
  using E = ActivityLogEntry;
  ActivityLogEntry init;
  // Set before reading, since a line without actingUser leaves this value in place; such an entry
  // shows the user id "unknown".
  init.acting_user = default_acting_user();
  return json::read_struct<E>(
      *doc, "ActivityLogEntry",
      {
          json::field("timestamp", &E::timestamp, Presence::Required),
          json::field("method", &E::method, Presence::Required),
          json::field("dsConnectionId", &E::ds_connection_id, Presence::Required),
          json::field("targetPath", &E::target_path, Presence::Optional),
          {"outcome", Presence::Required, [](Node v, E& e) { return read_outcome(v, e.outcome); }},
          {"actingUser", Presence::Defaulted,
           [](Node v, E& e) -> std::optional<json::Error> {
             e.acting_user = deserialize_acting_user_lenient(v);
             return std::nullopt;
           }},
          json::field("durationMs", &E::duration_ms, Presence::Defaulted),
          // Read again from its own text, into the document the entry keeps.
          {"params", Presence::Optional,
           [line](Node v, E& e) -> std::optional<json::Error> {
             // The slice is cut from the very line the node was parsed from, so the text behind
             // `line` must stay alive during the read. A failure here is reported at the position
             // where params starts.
             auto params = json::parse_document(json::text_of(line, *v.tree()));
             if (!params) return json::Error{params.error(), v.start()};
             e.params = std::move(params).value();
             return std::nullopt;
           }},
      },
      std::move(init));
}

}  // namespace riruza
