/*
 * Keeps a token per hub in the desktop keychain through libsecret and interprets the answer to a
 * pairing request. Storing, reading and deleting share one schema and the same two attributes, a
 * fixed service and the hub name as account, so they address the same entry. Each runs check_entry
 * first and turns a libsecret GError into a CredentialError that names the hub.
 * parse_pairing_response touches no keychain and only turns an HTTP status and body into a result.
 */
#include "core/credentials.hpp"

#include <libsecret/secret.h>

#include "util/json_strict.hpp"
#include "util/utf8.hpp"

namespace riruza {

namespace {

// Part of the lookup key: with another value, tokens already stored would no longer be found.
constexpr const char* kService = "qx-bridge";

// Items stored by other Secret Service clients (e.g. secret-tool) carry other schema names,
// so the schema name is not part of the match.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of the error and frees it, so the caller must not use it again. Null is accepted
// because store_token also comes here when the store returns false without an error.
std::string take_message(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// pattern must hold two {} marks, or replace throws on the missing position. The second search
// starts after the inserted name, so a hub called a{}b keeps its own braces and the detail still
// lands at the second mark.
std::string fill(std::string_view pattern, const std::string& hub, const std::string& detail) {
  std::string out(pattern);
  auto a = out.find("{}");
  out.replace(a, 2, hub);
  auto b = out.find("{}", a + hub.size());
  out.replace(b, 2, detail);
  return out;
}

// Secret Service attributes must be valid UTF-8 text; refuse what the keychain would choke on.
std::optional<CredentialError> check_entry(const std::string& hub_name) {
  // NUL is valid UTF-8 and needs its own test: the keychain calls take c_str(), which would cut a
  // name at the NUL and reach the entry of a shorter one.
  if (!utf8::is_valid(hub_name) || hub_name.find('\0') != std::string::npos) {
    return CredentialError{fill("Failed to access OS keychain entry for hub '{}': {}", hub_name,
                                "account name is not valid UTF-8 text")};
  }
  return std::nullopt;
}

}  // namespace

Status<CredentialError> KeyringCredentialStore::store_token(const std::string& hub_name, const std::string& token) {
  if (auto e = check_entry(hub_name)) return fail(std::move(*e));
  GError* error = nullptr;
  // Storing replaces only an item with the very same attributes, schema name included, while reads
  // match any schema: an item left by another client would survive beside the new one and a later
  // read could return either. Clear everything a read would match first.
  secret_password_clear_sync(schema(), nullptr, &error, "service", kService, "account", hub_name.c_str(), nullptr);
  // The error is tested rather than the return value, which is also false when there was nothing
  // to clear.
  if (error != nullptr) {
    return fail(CredentialError{fill("Failed to store token in OS keychain for hub '{}': {}", hub_name,
                                     take_message(error))});
  }
  std::string label = "DE Riruza token for hub " + hub_name;
  // The binary form keeps the token's exact bytes (a C string would stop at an embedded NUL).
  SecretValue* value = secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain");
  gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                                  &error, "service", kService, "account", hub_name.c_str(), nullptr);
  secret_value_unref(value);
  if (!ok || error != nullptr) {
    return fail(CredentialError{fill("Failed to store token in OS keychain for hub '{}': {}", hub_name,
                                     take_message(error))});
  }
  return Unit{};
}

Result<std::optional<std::string>, CredentialError> KeyringCredentialStore::get_token(const std::string& hub_name) {
  if (auto e = check_entry(hub_name)) return fail(std::move(*e));
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", kService, "account",
                                                          hub_name.c_str(), nullptr);
  if (error != nullptr) {
    if (value != nullptr) secret_value_unref(value);
    return fail(CredentialError{fill("Failed to read token from OS keychain for hub '{}': {}", hub_name,
                                     take_message(error))});
  }
  // Null without an error means no matching item: a success with an empty optional, so callers can
  // tell a missing token from a failed read.
  if (value == nullptr) return std::optional<std::string>{};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // The bytes belong to value, so they are copied, by length, before the unref releases them.
  std::string token(bytes, length);
  secret_value_unref(value);
  if (!utf8::is_valid(token)) {
    return fail(CredentialError{fill("Failed to read token from OS keychain for hub '{}': {}", hub_name,
                                     "the stored secret is not valid UTF-8 text")});
  }
  return std::optional<std::string>(std::move(token));
}

Status<CredentialError> KeyringCredentialStore::delete_token(const std::string& hub_name) {
  if (auto e = check_entry(hub_name)) return fail(std::move(*e));
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "service", kService, "account", hub_name.c_str(), nullptr);
  // Deleting a token that does not exist sets no error and counts as success.
  if (error != nullptr) {
    return fail(CredentialError{fill("Failed to delete token from OS keychain for hub '{}': {}", hub_name,
                                     take_message(error))});
  }
  return Unit{};
}

Result<PairingExchangeResponse, std::string> parse_pairing_response(std::uint16_t status, std::string_view body) {
  std::string code = std::to_string(status);
  if (status >= 200 && status <= 299) {
    auto doc = json::parse(body);
    // A body that is not JSON and one without a required field end up in the same Read type, so
    // one check covers both.
    auto parsed = doc ? json::read_struct<PairingExchangeResponse>(
                            *doc, "PairingExchangeResponse",
                            {
                                json::field("connectionId", &PairingExchangeResponse::connection_id,
                                            json::Presence::Required),
                                json::field("token", &PairingExchangeResponse::token, json::Presence::Required),
                            })
                      : json::Read<PairingExchangeResponse>(fail(doc.error()));
    if (!parsed) {
      return fail("Pairing succeeded (HTTP " + code + ") but the response body could not be parsed: " +
                  parsed.error().to_string());
    }
    return std::move(parsed).value();
  }
  struct ErrorBody {
    std::optional<std::string> error;
  };
  // The body only improves the message here: status 403 with the error "expired" gives "Pairing
  // exchange failed (HTTP 403): expired", while a body that does not parse or has no error text
  // leaves just the status.
  if (auto doc = json::parse(body)) {
    auto parsed = json::read_struct<ErrorBody>(*doc, "PairingExchangeErrorBody",
                                               {json::field("error", &ErrorBody::error, json::Presence::Optional)});
    if (parsed && parsed->error) return fail("Pairing exchange failed (HTTP " + code + "): " + *parsed->error);
  }
  return fail("Pairing exchange failed (HTTP " + code + ")");
}

}  // namespace riruza
