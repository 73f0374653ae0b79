/*
 * Cuts a URL text into its parts from left to right and picks the port to connect to. parse_url
 * takes views off the front of the text, checks each piece with the helpers above it and copies
 * what passes into ParsedUrl; the first broken rule ends the parse with its message. An absent
 * port stays unset there, and effective_port fills in the default from the scheme, which it
 * compares in the lower case parse_url writes.
 */
#include "core/url.hpp"

#include <boost/asio/ip/address_v6.hpp>

#include "util/text.hpp"

namespace riruza {

namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// RFC 3986 reg-name: unreserved, sub-delims and percent escapes.
bool is_host_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// The cast matters where char is signed: a byte such as 0xC3 would be negative and fail the first
// test, while here bytes above 0x7f pass.
bool is_target_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f;
}

Result<std::optional<std::uint16_t>, std::string> parse_port(std::string_view digits) {
  // "host:" is thus read like "host": no port, and no error.
  if (digits.empty()) return std::optional<std::uint16_t>{};
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(std::string("invalid port number"));
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so value is at most 65535 before the next step and 65535 * 10 + 9
    // still fits in 32 bits. Leading zeros are harmless: "0080" gives 80.
    if (value > 65535) return fail(std::string("invalid port number"));
  }
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(value));
}

}  // namespace

Result<ParsedUrl, std::string> parse_url(std::string_view text) {
  ParsedUrl url;
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail(std::string("relative URL without a base"));
  for (char c : text.substr(0, colon)) {
    if (!is_scheme_char(c)) return fail(std::string("relative URL without a base"));
  }
  for (char c : text.substr(0, colon)) url.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  std::string_view rest = text.substr(colon + 1);

  // Without "//" the rest is all target: "localhost:8080" gives the scheme "localhost", no
  // authority and the target "/8080".
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    // Cutting here first keeps an '@' or ':' in the path or query out of the authority checks.
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (authority.find('@') != std::string_view::npos) {
      return fail(std::string("a hub URL cannot carry user information"));
    }
    std::string_view host;
    std::string_view port_text;
    if (!authority.empty() && authority.front() == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return fail(std::string("invalid IPv6 address"));
      // For "[::1]:8080" close is 4, so host is "::1", after is ":8080" and port_text is "8080".
      host = authority.substr(1, close - 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty() && after.front() != ':') return fail(std::string("invalid IPv6 address"));
      if (!after.empty()) port_text = after.substr(1);
      boost::system::error_code ec;
      boost::asio::ip::make_address_v6(std::string(host), ec);
      if (ec) return fail(std::string("invalid IPv6 address"));
    } else {
      // With no colon, npos makes host the whole authority. In "a:b:80" the last colon splits off
      // "80", and the one left in "a:b" is refused as a host character.
      auto port_colon = authority.rfind(':');
      host = authority.substr(0, port_colon);
      if (port_colon != std::string_view::npos) port_text = authority.substr(port_colon + 1);
      for (char c : host) {
        if (!is_host_char(c)) {
          return fail("invalid character in host name: " + text::quoted(std::string_view(&c, 1)));
        }
      }
    }
    auto port = parse_port(port_text);
    if (!port) return fail(std::move(port).error());
    url.has_authority = !host.empty();
    url.authority = std::string(authority);
    url.host = std::string(host);
    url.port = *port;
  }

  std::string_view target = rest.substr(0, rest.find('#'));
  for (char c : target) {
    if (!is_target_char(c)) return fail("invalid character in URL path: " + text::quoted(std::string_view(&c, 1)));
  }
  if (target.empty() || target.front() != '/') url.target = "/";
  url.target += std::string(target);
  return url;
}

std::uint16_t effective_port(const ParsedUrl& url) {
  if (url.port) return *url.port;
  return url.scheme == "https" || url.scheme == "wss" ? 443 : 80;
}

}  // namespace riruza
