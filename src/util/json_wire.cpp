#include "util/json_wire.hpp"

#include <cstdint>
#include <cstring>

#include "util/utf8.hpp"

namespace riruza::json {

namespace {

std::string library_dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Texts are scanned eight bytes at a time, each byte's answer in its high bit.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;

std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The high bit of each byte that equals `c` (exact per byte: no carry crosses bytes).
std::uint64_t bytes_equal(std::uint64_t w, unsigned char c) {
  const std::uint64_t v = w ^ (kOnes * c);
  return ~(((v & kLow7) + kLow7) | v) & kHighBits;
}

// The high bit of each byte below 0x20.
std::uint64_t bytes_below_space(std::uint64_t w) { return ~(((w & kLow7) + kOnes * 0x60) | w) & kHighBits; }

// The high bit of each byte that must be escaped: below 0x20, '"' or '\\'.
std::uint64_t escapes_in_word(std::uint64_t w) {
  return bytes_below_space(w) | bytes_equal(w, '"') | bytes_equal(w, '\\');
}

// How many bytes of a word have their high bit flagged (the flags only: one multiply, as baseline
// x86-64 has no population count instruction).
std::size_t flagged_bytes(std::uint64_t flags) { return static_cast<std::size_t>(((flags >> 7) * kOnes) >> 56); }

// How many bytes the escapes of a word add: one for each, four more for a control byte written
// as \u00XX (every one but \b, \t, \n, \f and \r).
std::size_t escaped_growth(std::uint64_t w, std::uint64_t escapes) {
  std::size_t growth = flagged_bytes(escapes);
  if (const std::uint64_t controls = bytes_below_space(w)) {
    const std::uint64_t named = bytes_equal(w, '\b') | bytes_equal(w, '\t') | bytes_equal(w, '\n') |
                                bytes_equal(w, '\f') | bytes_equal(w, '\r');
    growth += 4 * flagged_bytes(controls & ~named);
  }
  return growth;
}

// How many bytes a byte takes once escaped.
std::size_t escaped_width(unsigned char c) {
  if (c >= 0x20 && c != '"' && c != '\\') return 1;
  switch (c) {
    case '"': case '\\': case '\b': case '\t': case '\n': case '\f': case '\r': return 2;
    default: return 6;
  }
}

// Writes the escape of `c` at `at`; its length.
std::size_t write_escape(char* at, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  char short_form = 0;
  switch (c) {
    case '"': short_form = '"'; break;
    case '\\': short_form = '\\'; break;
    case '\b': short_form = 'b'; break;
    case '\t': short_form = 't'; break;
    case '\n': short_form = 'n'; break;
    case '\f': short_form = 'f'; break;
    case '\r': short_form = 'r'; break;
    default: {
      const char code[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      std::memcpy(at, code, sizeof code);
      return sizeof code;
    }
  }
  at[0] = '\\';
  at[1] = short_form;
  return 2;
}

void write_value(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto member = value.begin(); member != value.end(); ++member) {
        if (!first) out += ',';
        first = false;
        string_append(out, member.key());
        out += ':';
        write_value(out, member.value());
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        write_value(out, element);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      string_append(out, value.get_ref<const std::string&>());
      return;
    default:
      out += library_dump(value);
  }
}

std::size_t value_size(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      std::size_t size = value.empty() ? 2 : 1 + value.size();  // braces and separators
      for (auto member = value.begin(); member != value.end(); ++member) {
        size += string_size(member.key()) + 1 + value_size(member.value());
      }
      return size;
    }
    case nlohmann::json::value_t::array: {
      std::size_t size = value.empty() ? 2 : 1 + value.size();
      for (const auto& element : value) size += value_size(element);
      return size;
    }
    case nlohmann::json::value_t::string:
      return string_size(value.get_ref<const std::string&>());
    default:
      return library_dump(value).size();
  }
}

}  // namespace

// The library's escaping, byte for byte, without its per-byte UTF-8 decoding: replies carry whole
// files, and this is most of the time spent on a large one. Invalid text goes through the library,
// which knows how to replace bad bytes.
void string_append(std::string& out, std::string_view text) {
  if (!utf8::is_valid(text)) {
    out += library_dump(nlohmann::json(std::string(text)));
    return;
  }
  quote_append(out, text);
}

std::size_t string_size(std::string_view text) {
  if (!utf8::is_valid(text)) return library_dump(nlohmann::json(std::string(text))).size();
  return quoted_size(text);
}

std::size_t quoted_size(std::string_view text) {
  std::size_t size = text.size() + 2;
  const char* p = text.data();
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    const std::uint64_t w = load_word(p + i);
    if (const std::uint64_t escapes = escapes_in_word(w)) size += escaped_growth(w, escapes);
  }
  for (; i < text.size(); ++i) size += escaped_width(static_cast<unsigned char>(p[i])) - 1;
  return size;
}

void quote_append(std::string& out, std::string_view text) {
  out += '"';
  const char* p = text.data();
  std::size_t plain_from = 0;
  auto escape_at = [&](std::size_t k) {
    out.append(p + plain_from, k - plain_from);
    plain_from = k + 1;
    char escape[6];
    out.append(escape, write_escape(escape, static_cast<unsigned char>(p[k])));
  };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    // Words load little-endian on the platforms this runs on: byte k is bits 8k to 8k + 7.
    for (std::uint64_t escapes = escapes_in_word(load_word(p + i)); escapes != 0; escapes &= escapes - 1) {
      escape_at(i + static_cast<std::size_t>(__builtin_ctzll(escapes)) / 8);
    }
  }
  for (; i < text.size(); ++i) {
    if (escaped_width(static_cast<unsigned char>(p[i])) > 1) escape_at(i);
  }
  out.append(p + plain_from, text.size() - plain_from);
  out += '"';
}

std::string dump(const nlohmann::json& doc) {
  std::string out;
  write_value(out, doc);
  return out;
}

std::size_t dumped_size(const nlohmann::json& doc) { return value_size(doc); }

void dump_append(std::string& out, const nlohmann::json& doc) { write_value(out, doc); }

std::string dump_pretty(const nlohmann::ordered_json& doc) {
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace riruza::json
