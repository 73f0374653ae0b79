#pragma once
// The device policy's file, "device-policy.json".
#include <cstdint>
#include <filesystem>
#include <string>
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
Status<DevicePolicyError> save_device_policy(const std::filesystem::path& path, const DevicePolicy& policy);
std::string device_policy_to_json(const DevicePolicy& policy);

}  // namespace riruza
