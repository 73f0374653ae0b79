/*
 * Tokens sit in a map keyed by hub name and vanish with the object, and none of the three
 * operations ever reports an error.
 */
#pragma once
// A credential store in memory, for tests where the keychain is not the subject.
#include <map>
#include <optional>
#include <string>

#include "core/credentials.hpp"

namespace riruza::test {

class MemoryCredentialStore final : public CredentialStore {
 public:
  Status<CredentialError> store_token(const std::string& hub_name, const std::string& token) override {
    tokens_[hub_name] = token;
    return Unit{};
  }
  Result<std::optional<std::string>, CredentialError> get_token(const std::string& hub_name) override {
    auto it = tokens_.find(hub_name);
    // An unknown hub is a success with an empty optional, which callers can tell from a stored
    // empty token.
    if (it == tokens_.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  Status<CredentialError> delete_token(const std::string& hub_name) override {
    tokens_.erase(hub_name);
    return Unit{};
  }

 private:
  std::map<std::string, std::string> tokens_;
};

}  // namespace riruza::test
