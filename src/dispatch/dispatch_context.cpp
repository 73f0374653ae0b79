/*
 * Asks the allow list and the device policy whether a request may go ahead and whether links are
 * followed for a data source, keeping no state between calls.
 */
#include "dispatch/dispatch_context.hpp"

#include "access/containment.hpp"

namespace riruza {

Status<DispatchError> check_capability(const AllowList& allow_list, const DevicePolicy& policy,
                                       const std::string& ds_connection_id, std::string_view capability,
                                       const std::optional<std::string>& command) {
  // An absent command stays absent instead of turning into an empty name; the view borrows from
  // command, which outlives the call.
  std::optional<std::string_view> command_view;
  if (command) command_view = *command;
  auto allowed = allow_list.check_request_allowed(ds_connection_id, command_view, capability, policy);
  if (!allowed) return fail(DispatchError{allowed.error().to_string(), dispatch_code::kNotAllowed});
  return Unit{};
}

bool resolve_follow_symlinks(const AllowList& allow_list, const DevicePolicy& policy,
                             const std::string& ds_connection_id) {
  auto entry = allow_list.get(ds_connection_id);
  if (!entry) return false;
  // The setting comes from the policy root, not from the grant.
  auto ceiling = ceiling_root_for(policy, (*entry)->root_path);
  return ceiling && ceiling->follow_symlinks;
}

}  // namespace riruza
