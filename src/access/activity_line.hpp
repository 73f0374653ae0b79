#pragma once
// One entry as one line of the JSON Lines file, both ways: the writer fixes the members' order and
// leaves absent ones out; the reader takes the object or the older array form, and is lenient about
// the acting user only.
#include <string>
#include <string_view>

#include "access/activity_entry.hpp"
#include "util/json_strict.hpp"

namespace riruza {

// The entry's line in the file, "\n" included: members in declaration order, params with their
// object members in ascending key order, invalid UTF-8 replaced.
std::string activity_line(const ActivityLogEntry& entry);
// Reads one trimmed line (object or array form); the acting user is read leniently.
json::Read<ActivityLogEntry> parse_activity_line(std::string_view line);
// A valid acting user, or the default one for anything else.
NorlActingUser deserialize_acting_user_lenient(json::Node value);

}  // namespace riruza
