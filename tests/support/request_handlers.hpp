#pragma once
// The agent's own request handlers for a session, wherever a test leaves one out.
#include "core/session.hpp"
#include "dispatch/connection_requests.hpp"
#include "dispatch/request_task.hpp"

namespace riruza::test {

inline SessionHooks with_request_handlers(SessionHooks hooks = {}) {
  if (!hooks.connection_scoped) hooks.connection_scoped = handle_connection_scoped_message;
  if (!hooks.datasource_request) hooks.datasource_request = handle_datasource_request;
  return hooks;
}

}  // namespace riruza::test
