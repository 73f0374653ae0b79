/*
 * Plain value types without parsing or checks; the optional fields can tell an absent value from
 * an empty one, while the other strings and lists are just empty when unset.
 */
#pragma once
// JSON records exchanged with the hub.
#include <optional>
#include <string>
#include <vector>

namespace riruza {

struct NorlOnBehalfOf {
  std::string user_id;
  std::optional<std::string> name;
};

struct NorlActingUser {
  std::string user_id;
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> kind;
  std::optional<NorlOnBehalfOf> on_behalf_of;
};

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
  // Two independent flags, both false unless set, so an untouched entry reads as neither revoked
  // nor disabled.
  bool revoked = false;
  bool disabled = false;
  std::optional<std::string> reason;
};

}  // namespace riruza
