#pragma once
// The few URL rules the agent needs for its hub addresses: scheme, authority, host, port and target.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace riruza {

struct ParsedUrl {
  std::string scheme;  // lower case
  bool has_authority = false;
  std::string authority;  // host[:port] as written
  std::string host;       // brackets of an IPv6 literal removed; empty when there is no authority
  std::optional<std::uint16_t> port;
  std::string target;  // path and query, at least "/"
};

// Refuses text that would not survive as a request line or a Host header (blanks, control
// characters, user information, a malformed port); a URL without authority is not refused here.
Result<ParsedUrl, std::string> parse_url(std::string_view text);

// The port written in the URL, else the scheme's default (443 for "https" and "wss", 80 otherwise).
std::uint16_t effective_port(const ParsedUrl& url);

}  // namespace riruza
