/*
 * Converts the device policy between its JSON file and DevicePolicy. Loading and saving share
 * device_policy_from_bytes: the load takes its result as the policy, the save uses it to judge
 * whether the file about to be replaced still loads. Failures come back as DevicePolicyError
 * values, and a failed load returns no partly read policy.
 */
#include "access/device_policy_file.hpp"

#include <sys/stat.h>

#include "util/files.hpp"
#include "util/json_strict.hpp"
#include "util/json_wire.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace riruza {

std::string DevicePolicyError::to_string() const {
  return (kind == Kind::Read ? "Failed to read device policy file: " : "Failed to parse device policy file: ") +
         detail;
}

namespace json {
namespace {
// A root is a file-system path: named as such when the value is of the wrong kind.
std::optional<Error> read_path(Node v, RootPathOption& out) {
  // The kind is checked before v.string() is called, so a number or object gives an error naming
  // the expected path string.
  if (v.kind() != Value::Kind::String) return invalid_type(v, "path string");
  out.path = v.string();
  return std::nullopt;
}
}  // namespace

std::optional<Error> read_into(Node v, RootPathOption& out) {
  auto root = read_struct<RootPathOption>(v, "RootPathOption",
                                          {
                                              Field<RootPathOption>{"path", Presence::Required, read_path},
                                              field("followSymlinks", &RootPathOption::follow_symlinks,
                                                    Presence::Defaulted),
                                              field("readOnly", &RootPathOption::read_only, Presence::Defaulted),
                                          });
  if (!root) return std::move(root).error();
  // The root is assigned after the whole object has been read; on an error the caller's value
  // stays as it was.
  out = std::move(root).value();
  return std::nullopt;
}
}  // namespace json

Result<DevicePolicy, DevicePolicyError> device_policy_from_bytes(std::string_view bytes) {
  // Checked before parsing so that bad bytes are reported as a read failure; malformed JSON and
  // members of the wrong shape are both reported as parse failures.
  if (!utf8::is_valid(bytes)) {
    return fail(DevicePolicyError{DevicePolicyError::Kind::Read, "stream did not contain valid UTF-8"});
  }
  auto doc = json::parse(bytes);
  if (!doc) return fail(DevicePolicyError{DevicePolicyError::Kind::Parse, doc.error().to_string()});
  using json::Presence;
  auto policy = json::read_struct<DevicePolicy>(
      *doc, "DevicePolicy",
      {
          json::field("rootPaths", &DevicePolicy::root_paths, Presence::Defaulted),
          json::field("allowedCommands", &DevicePolicy::allowed_commands, Presence::Defaulted),
          json::field("capabilities", &DevicePolicy::capabilities, Presence::Defaulted),
          json::field("pathAdditions", &DevicePolicy::path_additions, Presence::Defaulted),
      });
  if (!policy) return fail(DevicePolicyError{DevicePolicyError::Kind::Parse, policy.error().to_string()});
  return std::move(policy).value();
}

Result<DevicePolicy, DevicePolicyError> load_device_policy(const std::filesystem::path& path) {
  struct stat st;
  // No file is a normal start and not an error: the default policy has the default capabilities
  // but no roots and no commands, so ceiling_root_for finds nothing under it. A file that is there
  // but cannot be read or parsed gives an error instead.
  if (::stat(path.c_str(), &st) != 0) return DevicePolicy::default_policy();
  auto bytes = files::read_all(path);
  if (!bytes) return fail(DevicePolicyError{DevicePolicyError::Kind::Read, bytes.error()});
  return device_policy_from_bytes(*bytes);
}

std::string device_policy_to_json(const DevicePolicy& policy) {
  // Made an array explicitly, since a default JSON value is null and a policy without roots would
  // otherwise be written as null instead of [].
  nlohmann::ordered_json roots = nlohmann::ordered_json::array();
  for (const auto& r : policy.root_paths) {
    nlohmann::ordered_json root;
    root["path"] = r.path;
    root["followSymlinks"] = r.follow_symlinks;
    root["readOnly"] = r.read_only;
    roots.push_back(std::move(root));
  }
  // The ordered type keeps members in the order they are added here. The keys must match those
  // device_policy_from_bytes reads, so rename them in both places.
  nlohmann::ordered_json doc;
  doc["rootPaths"] = std::move(roots);
  doc["allowedCommands"] = policy.allowed_commands;
  doc["capabilities"] = policy.capabilities;
  doc["pathAdditions"] = policy.path_additions;
  return json::dump_pretty(doc);
}

Status<DevicePolicyError> save_device_policy(const std::filesystem::path& path, const DevicePolicy& policy) {
  if (auto made = files::create_parent_dirs(path); !made) {
    return fail(DevicePolicyError{DevicePolicyError::Kind::Read, made.error()});
  }
  // The start fell back to the default policy for a file that does not load; the roots written in
  // it by hand are kept for the user to mend.
  auto loads = [](std::string_view bytes) { return device_policy_from_bytes(bytes).ok(); };
  auto kept = files::keep_if_unloadable(path, loads);
  // Returning here leaves the old file in place: when its copy cannot be kept, the write below
  // must not replace the only one.
  if (!kept) return fail(DevicePolicyError{DevicePolicyError::Kind::Read, kept.error()});
  // The outer result was checked above; this tests the optional inside it, which is empty when no
  // copy was made.
  if (*kept) {
    log::warn(log::target::kMain, "Device policy file did not load; kept a copy before replacing it",
              {log::display("path", path.string()), log::display("copy", (*kept)->string())});
  }
  if (auto written = files::write_all(path, device_policy_to_json(policy)); !written) {
    return fail(DevicePolicyError{DevicePolicyError::Kind::Read, written.error()});
  }
  return Unit{};
}

}  // namespace riruza
