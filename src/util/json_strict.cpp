#include "util/json_strict.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace riruza::json {

const Value* Value::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

std::string Error::to_string() const {
  if (!pos.known()) return message;
  return message + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

namespace {

constexpr int kMaxDepth = 128;

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Read<Value> run() {
    Value v;
    skip_ws();
    if (auto e = value(v, 0)) return fail(std::move(*e));
    skip_ws();
    if (i_ < s_.size()) {
      advance();
      return fail(Error{"trailing characters", pos_});
    }
    return v;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  Pos pos_{1, 0};  // position of the last character consumed

  bool eof() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void advance() {
    if (s_[i_] == '\n') {
      ++pos_.line;
      pos_.column = 0;
    } else {
      ++pos_.column;
    }
    ++i_;
  }
  // Position of the next character, as if it had been consumed.
  Pos peek_pos() const {
    Pos p = pos_;
    if (!eof() && s_[i_] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
    return p;
  }
  Error err(std::string msg) const { return Error{std::move(msg), pos_}; }
  Error err_here(std::string msg) {
    if (!eof()) advance();
    return Error{std::move(msg), pos_};
  }
  void skip_ws() {
    while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
  }

  std::optional<Error> value(Value& v, int depth) {
    if (eof()) return err("EOF while parsing a value");
    v.start = peek_pos();
    char c = peek();
    switch (c) {
      case 'n': return literal(v, "null", Value::Kind::Null, false);
      case 't': return literal(v, "true", Value::Kind::Bool, true);
      case 'f': return literal(v, "false", Value::Kind::Bool, false);
      case '"':
        v.kind = Value::Kind::String;
        advance();
        if (auto e = string(v.string)) return e;
        v.end = pos_;
        return std::nullopt;
      case '[': return array(v, depth + 1);
      case '{': return object(v, depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(v);
        return err_here("expected value");
    }
  }

  std::optional<Error> literal(Value& v, std::string_view word, Value::Kind kind, bool b) {
    for (char w : word) {
      if (eof()) return err("EOF while parsing a value");
      if (peek() != w) return err_here("expected ident");
      advance();
    }
    v.kind = kind;
    v.boolean = b;
    v.end = pos_;
    return std::nullopt;
  }

  std::optional<Error> number(Value& v) {
    std::size_t begin = i_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      advance();
    }
    if (eof()) return err("EOF while parsing a value");
    if (peek() == '0') {
      advance();
      if (!eof() && peek() >= '0' && peek() <= '9') return err_here("invalid number");
    } else if (peek() >= '1' && peek() <= '9') {
      while (!eof() && peek() >= '0' && peek() <= '9') advance();
    } else {
      return err_here("invalid number");
    }
    bool is_float = false;
    if (!eof() && peek() == '.') {
      is_float = true;
      advance();
      if (eof()) return err("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) return err_here("invalid number");
      while (!eof() && peek() >= '0' && peek() <= '9') advance();
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      advance();
      if (!eof() && (peek() == '+' || peek() == '-')) advance();
      if (eof()) return err("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) return err_here("invalid number");
      while (!eof() && peek() >= '0' && peek() <= '9') advance();
    }
    std::string_view digits = s_.substr(begin, i_ - begin);
    v.end = pos_;
    if (!is_float) {
      if (!negative) {
        std::uint64_t u = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
        if (r.ec == std::errc{}) {
          v.kind = Value::Kind::Unsigned;
          v.unsigned_value = u;
          return std::nullopt;
        }
      } else {
        std::int64_t n = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (r.ec == std::errc{}) {
          v.kind = Value::Kind::Signed;
          v.signed_value = n;
          return std::nullopt;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    if (r.ec != std::errc{} || !std::isfinite(d)) return err("number out of range");
    v.kind = Value::Kind::Float;
    v.float_value = d;
    return std::nullopt;
  }

  std::optional<Error> hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return err("EOF while parsing a string");
      char c = peek();
      advance();
      std::uint32_t d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return err("invalid escape");
      out = out * 16 + d;
    }
    return std::nullopt;
  }

  // After the opening quote; consumes the closing quote.
  std::optional<Error> string(std::string& out) {
    while (true) {
      if (eof()) return err("EOF while parsing a string");
      std::size_t run = i_;
      while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' &&
             static_cast<unsigned char>(s_[run]) >= 0x20) {
        ++run;
      }
      out.append(s_.substr(i_, run - i_));
      pos_.column += static_cast<std::uint32_t>(run - i_);
      i_ = run;
      if (eof()) return err("EOF while parsing a string");
      char c = peek();
      if (c == '"') {
        advance();
        return std::nullopt;
      }
      if (c != '\\') return err_here("control character (\\u0000-\\u001F) found while parsing a string");
      advance();
      if (eof()) return err("EOF while parsing a string");
      char e = peek();
      advance();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp;
          if (auto x = hex4(cp)) return x;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (eof() || peek() != '\\') return err("lone leading surrogate in hex escape");
            advance();
            if (eof() || peek() != 'u') return err("lone leading surrogate in hex escape");
            advance();
            std::uint32_t lo;
            if (auto x = hex4(lo)) return x;
            if (lo < 0xDC00 || lo > 0xDFFF) return err("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return err("lone leading surrogate in hex escape");
          }
          utf8::append(out, cp);
          break;
        }
        default:
          return err("invalid escape");
      }
    }
  }

  std::optional<Error> array(Value& v, int depth) {
    if (depth > kMaxDepth) return err_here("recursion limit exceeded");
    v.kind = Value::Kind::Array;
    advance();
    skip_ws();
    if (eof()) return err("EOF while parsing a list");
    if (peek() == ']') {
      advance();
      v.end = pos_;
      return std::nullopt;
    }
    while (true) {
      Value item;
      if (auto e = value(item, depth)) return e;
      v.items.push_back(std::move(item));
      skip_ws();
      if (eof()) return err("EOF while parsing a list");
      if (peek() == ']') {
        advance();
        v.end = pos_;
        return std::nullopt;
      }
      if (peek() != ',') return err_here("expected `,` or `]`");
      advance();
      skip_ws();
      if (!eof() && peek() == ']') return err_here("trailing comma");
    }
  }

  std::optional<Error> object(Value& v, int depth) {
    if (depth > kMaxDepth) return err_here("recursion limit exceeded");
    v.kind = Value::Kind::Object;
    advance();
    skip_ws();
    if (eof()) return err("EOF while parsing an object");
    if (peek() == '}') {
      advance();
      v.end = pos_;
      return std::nullopt;
    }
    while (true) {
      if (eof()) return err("EOF while parsing an object");
      if (peek() != '"') return err_here("key must be a string");
      advance();
      Member m;
      if (auto e = string(m.key)) return e;
      m.key_end = pos_;
      skip_ws();
      if (eof()) return err("EOF while parsing an object");
      if (peek() != ':') return err_here("expected `:`");
      advance();
      skip_ws();
      if (auto e = value(m.value, depth)) return e;
      v.members.push_back(std::move(m));
      skip_ws();
      if (eof()) return err("EOF while parsing an object");
      if (peek() == '}') {
        advance();
        v.end = pos_;
        return std::nullopt;
      }
      if (peek() != ',') return err_here("expected `,` or `}`");
      advance();
      skip_ws();
      if (!eof() && peek() == '}') return err_here("trailing comma");
    }
  }
};

std::string format_float(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

Read<Value> parse(std::string_view text) { return Parser(text).run(); }

Value from_document(const nlohmann::json& doc) {
  Value v;
  using T = nlohmann::json::value_t;
  switch (doc.type()) {
    case T::null:
    case T::discarded:
      break;
    case T::boolean:
      v.kind = Value::Kind::Bool;
      v.boolean = doc.get<bool>();
      break;
    case T::number_unsigned:
      v.kind = Value::Kind::Unsigned;
      v.unsigned_value = doc.get<std::uint64_t>();
      break;
    case T::number_integer: {
      auto n = doc.get<std::int64_t>();
      if (n >= 0) {
        v.kind = Value::Kind::Unsigned;
        v.unsigned_value = static_cast<std::uint64_t>(n);
      } else {
        v.kind = Value::Kind::Signed;
        v.signed_value = n;
      }
      break;
    }
    case T::number_float:
      v.kind = Value::Kind::Float;
      v.float_value = doc.get<double>();
      break;
    case T::string:
      v.kind = Value::Kind::String;
      v.string = doc.get_ref<const std::string&>();
      break;
    case T::array:
      v.kind = Value::Kind::Array;
      v.items.reserve(doc.size());
      for (const auto& item : doc) v.items.push_back(from_document(item));
      break;
    case T::object:
      v.kind = Value::Kind::Object;
      v.members.reserve(doc.size());
      for (auto it = doc.begin(); it != doc.end(); ++it) {
        v.members.push_back(Member{it.key(), {}, from_document(it.value())});
      }
      break;
    case T::binary:
      v.kind = Value::Kind::Array;
      break;
  }
  return v;
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Unsigned: return "integer `" + std::to_string(v.unsigned_value) + "`";
    case Value::Kind::Signed: return "integer `" + std::to_string(v.signed_value) + "`";
    case Value::Kind::Float: return "floating point `" + format_float(v.float_value) + "`";
    case Value::Kind::String: return "string " + text::quoted(v.string);
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

namespace {
Pos where(const Value& v) {
  bool container = v.kind == Value::Kind::Array || v.kind == Value::Kind::Object;
  return container ? v.start : v.end;
}
}  // namespace

Error invalid_type(const Value& v, std::string_view expected) {
  return Error{"invalid type: " + describe(v) + ", expected " + std::string(expected), where(v)};
}

Error invalid_value(const Value& v, std::string_view expected) {
  return Error{"invalid value: " + describe(v) + ", expected " + std::string(expected), where(v)};
}

std::optional<Error> read_into(const Value& v, std::string& out) {
  if (v.kind != Value::Kind::String) return invalid_type(v, "a string");
  out = v.string;
  return std::nullopt;
}

std::optional<Error> read_into(const Value& v, bool& out) {
  if (v.kind != Value::Kind::Bool) return invalid_type(v, "a boolean");
  out = v.boolean;
  return std::nullopt;
}

namespace {
template <class U>
std::optional<Error> read_unsigned(const Value& v, U& out, std::string_view expected) {
  if (v.kind == Value::Kind::Signed) return invalid_value(v, expected);
  if (v.kind != Value::Kind::Unsigned) return invalid_type(v, expected);
  if (v.unsigned_value > std::numeric_limits<U>::max()) return invalid_value(v, expected);
  out = static_cast<U>(v.unsigned_value);
  return std::nullopt;
}
}  // namespace

std::optional<Error> read_into(const Value& v, std::uint64_t& out) { return read_unsigned(v, out, "u64"); }
std::optional<Error> read_into(const Value& v, std::uint32_t& out) { return read_unsigned(v, out, "u32"); }
std::optional<Error> read_into(const Value& v, std::uint16_t& out) { return read_unsigned(v, out, "u16"); }

std::optional<Error> read_into(const Value& v, std::vector<std::string>& out) {
  if (v.kind != Value::Kind::Array) return invalid_type(v, "a sequence");
  std::vector<std::string> items;
  items.reserve(v.items.size());
  for (const auto& item : v.items) {
    if (item.kind != Value::Kind::String) return invalid_type(item, "a string");
    items.push_back(item.string);
  }
  out = std::move(items);
  return std::nullopt;
}

std::optional<Error> read_variant(const Value& v, std::initializer_list<std::string_view> names,
                                  std::size_t& out) {
  if (v.kind != Value::Kind::String) return invalid_type(v, "variant identifier");
  std::size_t i = 0;
  for (auto n : names) {
    if (v.string == n) {
      out = i;
      return std::nullopt;
    }
    ++i;
  }
  std::string expected;
  i = 0;
  for (auto n : names) {
    if (i > 0) expected += (i + 1 == names.size()) ? (names.size() == 2 ? " or " : ", or ") : ", ";
    expected += "`" + std::string(n) + "`";
    ++i;
  }
  return Error{"unknown variant `" + text::escape_controls(v.string) + "`, expected " + expected, v.end};
}

namespace detail {

std::optional<Error> walk_struct(const Value& v, const StructLayout& layout,
                                 const std::function<std::optional<Error>(std::size_t, const Value&)>& visit) {
  const std::size_t n = layout.keys.size();
  if (v.kind == Value::Kind::Object) {
    std::vector<bool> seen(n, false);
    for (const auto& m : v.members) {
      std::size_t i = 0;
      while (i < n && layout.keys[i] != m.key) ++i;
      if (i == n) continue;
      if (seen[i]) return Error{"duplicate field `" + std::string(layout.keys[i]) + "`", m.key_end};
      seen[i] = true;
      if (m.value.is_null() && layout.presence[i] == Presence::Optional) continue;
      if (auto e = visit(i, m.value)) return e;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!seen[i] && layout.presence[i] == Presence::Required) {
        return Error{"missing field `" + std::string(layout.keys[i]) + "`", v.end};
      }
    }
    return std::nullopt;
  }
  if (v.kind == Value::Kind::Array) {
    const std::size_t count = v.items.size();
    for (std::size_t i = 0; i < count && i < n; ++i) {
      const Value& item = v.items[i];
      if (item.is_null() && layout.presence[i] == Presence::Optional) continue;
      if (auto e = visit(i, item)) return e;
    }
    for (std::size_t i = count; i < n; ++i) {
      if (layout.presence[i] == Presence::Required) {
        std::string expected = "struct " + std::string(layout.name) + " with " + std::to_string(n) +
                               (n == 1 ? " element" : " elements");
        return Error{"invalid length " + std::to_string(i) + ", expected " + expected, v.end};
      }
    }
    if (count > n) {
      return Error{"invalid length " + std::to_string(count) + ", expected fewer elements in array", v.end};
    }
    return std::nullopt;
  }
  return invalid_type(v, "struct " + std::string(layout.name));
}

}  // namespace detail

}  // namespace riruza::json
