#pragma once
// Connection tokens, one per hub, kept in the desktop session's keychain (never in a file).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace riruza {

struct CredentialError {
  std::string message;
  std::string to_string() const { return "Credential store error: " + message; }
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual Status<CredentialError> store_token(const std::string& hub_name, const std::string& token) = 0;
  // A hub without a stored token gives an empty optional, not an error.
  virtual Result<std::optional<std::string>, CredentialError> get_token(const std::string& hub_name) = 0;
  // Deleting a token that does not exist succeeds.
  virtual Status<CredentialError> delete_token(const std::string& hub_name) = 0;
};

// The Secret Service of the session bus: service "qx-bridge", account = hub name.
class KeyringCredentialStore final : public CredentialStore {
 public:
  Status<CredentialError> store_token(const std::string& hub_name, const std::string& token) override;
  Result<std::optional<std::string>, CredentialError> get_token(const std::string& hub_name) override;
  Status<CredentialError> delete_token(const std::string& hub_name) override;
};

struct PairingExchangeResponse {
  std::string connection_id;
  std::string token;
};

// Judges the hub's answer to the pairing exchange; a failure is the text to show.
Result<PairingExchangeResponse, std::string> parse_pairing_response(std::uint16_t status, std::string_view body);

}  // namespace riruza
