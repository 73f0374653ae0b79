#pragma once
// The router of the data-source methods: which method runs and what the grant and the device
// policy must allow first.
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "access/allowlist.hpp"
#include "dispatch/dispatch_context.hpp"
#include "dispatch/dispatch_value.hpp"
#include "wire/device_policy.hpp"

namespace riruza {

// Routes one data-source request after its data source was found in the grant table: an unknown
// method gives {"Unknown method: {}", -32050}; the capability check runs before any param is read;
// then the method's body. Blocking file work runs on `pool`. The references must outlive the await.
asio::awaitable<DispatchResult> dispatch_inner(asio::thread_pool& pool, const AllowList& allow_list,
                                               const DevicePolicy& policy, const std::string& ds_connection_id,
                                               const std::string& method, const nlohmann::json& params);

}  // namespace riruza
