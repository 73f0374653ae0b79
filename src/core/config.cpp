/*
 * Finds, reads and writes the hub configuration, a JSON object, and judges a status reply. Loading
 * checks that the bytes are valid UTF-8, then that they parse to an object, then the fields; the
 * first failure is returned as a ConfigError, and falling back to a default is left to the caller.
 * Saving runs the same reader over the existing file first, so that one that does not load is
 * copied before it is replaced.
 */
#include "core/config.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "util/files.hpp"
#include "util/json_strict.hpp"
#include "util/json_wire.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

#ifndef RIRUZA_CLOUD_HOST
#define RIRUZA_CLOUD_HOST "hub.example.invalid"
#endif

namespace riruza {

HubConfig HubConfig::default_config() {
  return HubConfig{ConnectionMode::Remote, RIRUZA_CLOUD_HOST, 3162, true, "Cloud"};
}

std::string ConfigError::to_string() const {
  return (kind == Kind::Io ? "Failed to read config file: " : "Failed to parse config file: ") + detail;
}

// A relative XDG_CONFIG_HOME is ignored, as is an empty HOME. With /x in the former the result is
// /x/qx-bridge; with /home/u in the latter it is /home/u/.config/qx-bridge. When neither the
// environment nor the user database gives a home, the working directory itself is used, without a
// subdirectory.
std::filesystem::path default_config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / "qx-bridge";
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') {
    home = h;
  } else {
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    // A zero return also covers a user without an entry, which leaves found null. The directory
    // text lies in buf, so it is copied into home before buf goes out of scope.
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir != nullptr) {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return ".";
  return std::filesystem::path(home) / ".config" / "qx-bridge";
}

namespace json {
std::optional<Error> read_into(Node v, ConnectionMode& out) {
  std::size_t index = 0;
  if (auto e = read_variant(v, {"local", "remote"}, index)) return e;
  // The index counts along the list given above, so the two must change together; an unlisted mode
  // returns before out is touched.
  out = index == 0 ? ConnectionMode::Local : ConnectionMode::Remote;
  return std::nullopt;
}
}  // namespace json

Result<HubConfig, ConfigError> load_hub_config(const std::filesystem::path& path) {
  auto bytes = files::read_all(path);
  if (!bytes) return fail(ConfigError{ConfigError::Kind::Io, bytes.error()});
  return hub_config_from_bytes(*bytes);
}

Result<HubConfig, ConfigError> hub_config_from_bytes(std::string_view bytes) {
  if (!utf8::is_valid(bytes)) {
    // Reported as Io, not Parse, so the message says the file could not be read.
    return fail(ConfigError{ConfigError::Kind::Io, "stream did not contain valid UTF-8"});
  }
  auto doc = json::parse(bytes);
  if (!doc) return fail(ConfigError{ConfigError::Kind::Parse, doc.error().to_string()});
  // The record reader also takes the positional array form, which this file never had.
  if (doc->kind != json::Value::Kind::Object) {
    return fail(ConfigError{ConfigError::Kind::Parse, json::invalid_type(*doc, "struct HubConfig").to_string()});
  }
  using json::Presence;
  auto config = json::read_struct<HubConfig>(*doc, "HubConfig",
                                             {
                                                 json::field("mode", &HubConfig::mode, Presence::Required),
                                                 json::field("hostname", &HubConfig::hostname, Presence::Required),
                                                 json::field("port", &HubConfig::port, Presence::Required),
                                                 json::field("useTls", &HubConfig::use_tls, Presence::Defaulted),
                                                 json::field("hubName", &HubConfig::hub_name, Presence::Required),
                                             });
  if (!config) return fail(ConfigError{ConfigError::Kind::Parse, config.error().to_string()});
  return std::move(config).value();
}

std::string hub_config_to_json(const HubConfig& config) {
  nlohmann::ordered_json doc;
  // Keys and mode words must match what hub_config_from_bytes accepts, or the next load fails.
  doc["mode"] = config.mode == ConnectionMode::Local ? "local" : "remote";
  doc["hostname"] = config.hostname;
  doc["port"] = config.port;
  doc["useTls"] = config.use_tls;
  doc["hubName"] = config.hub_name;
  return json::dump_pretty(doc);
}

Status<ConfigError> save_hub_config(const std::filesystem::path& path, const HubConfig& config) {
  if (auto made = files::create_parent_dirs(path); !made) {
    return fail(ConfigError{ConfigError::Kind::Io, made.error()});
  }
  // The start fell back to the default hub for a file that does not load; it is kept for the user.
  auto loads = [](std::string_view bytes) { return hub_config_from_bytes(bytes).ok(); };
  auto kept = files::keep_if_unloadable(path, loads);
  // Stopping here leaves the old file in place: if it could not be kept, it is not overwritten.
  if (!kept) return fail(ConfigError{ConfigError::Kind::Io, kept.error()});
  if (*kept) {
    log::warn(log::target::kMain, "Hub config file did not load; kept a copy before replacing it",
              {log::display("path", path.string()), log::display("copy", (*kept)->string())});
  }
  if (auto written = files::write_all(path, hub_config_to_json(config)); !written) {
    return fail(ConfigError{ConfigError::Kind::Io, written.error()});
  }
  return Unit{};
}

bool status_response_is_ok(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc || doc->kind != json::Value::Kind::Object) return false;
  const json::Value* status = doc->find("status");
  // {"status":"OK"} passes, as case is ignored; {"status":true}, a missing status, an array or
  // malformed JSON does not.
  return status != nullptr && status->kind == json::Value::Kind::String && text::iequals_ascii(status->string, "ok");
}

}  // namespace riruza
