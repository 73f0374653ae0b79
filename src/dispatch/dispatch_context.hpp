#pragma once
// What every method is given, and what it asks of the grant and the device policy before it acts: the
// capability check and the follow-symbolic-links setting of the data source.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "access/allowlist.hpp"
#include "dispatch/dispatch_error.hpp"
#include "util/result.hpp"
#include "wire/device_policy.hpp"

namespace riruza {

namespace asio = boost::asio;

// What every arm of the router is given. The references are the request task's copies and outlive
// the arm.
struct DispatchContext {
  asio::thread_pool& pool;
  const AllowList& allow_list;
  const DevicePolicy& policy;
  const std::string& ds_connection_id;
};

// The grant and the device ceiling must allow the capability (and the command, when given); a
// refusal is {the refusal's text, -32051}.
Status<DispatchError> check_capability(const AllowList& allow_list, const DevicePolicy& policy,
                                       const std::string& ds_connection_id, std::string_view capability,
                                       const std::optional<std::string>& command);

// The followSymlinks setting of the device policy's root that holds the data source's root;
// false for an unknown data source or one outside every policy root.
bool resolve_follow_symlinks(const AllowList& allow_list, const DevicePolicy& policy,
                             const std::string& ds_connection_id);

}  // namespace riruza
