#pragma once
// The device policy's file, "device-policy.json".
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"
#include "wire/device_policy.hpp"

namespace riruza {

struct DevicePolicyError {
  enum class Kind : std::uint8_t { Read, Parse } kind;
  std::string detail;
  std::string to_string() const;
};

Result<DevicePolicy, DevicePolicyError> load_device_policy(const std::filesystem::path& path);
// The policy a file's bytes hold, as load_device_policy reads them.
Result<DevicePolicy, DevicePolicyError> device_policy_from_bytes(std::string_view bytes);
// A file there that does not load is first kept beside it (files::keep_if_unloadable), with a WARN.
Status<DevicePolicyError> save_device_policy(const std::filesystem::path& path, const DevicePolicy& policy);
std::string device_policy_to_json(const DevicePolicy& policy);

}  // namespace riruza
