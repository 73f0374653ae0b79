#include "util/json_text.hpp"

#include <charconv>
#include <cmath>
#include <optional>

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
    if (r.ec != std::errc{}) return err("number out of range");
    if (!std::isfinite(d)) return err("number out of range");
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
          utf8::append(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return err("invalid escape");
      }
    }
  }

  std::optional<Error> array(Value& v, int depth) {
    if (depth > kMaxNesting) return err_here("recursion limit exceeded");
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
    if (depth > kMaxNesting) return err_here("recursion limit exceeded");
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

// nlohmann's own document builder, with the nesting bounded: the parse stops at the first value
// too deep.
class DocumentBuilder {
 public:
  using Json = nlohmann::json;
  explicit DocumentBuilder(Json& doc) : dom_(doc, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool b) { return dom_.boolean(b); }
  bool number_integer(Json::number_integer_t n) { return dom_.number_integer(n); }
  bool number_unsigned(Json::number_unsigned_t n) { return dom_.number_unsigned(n); }
  bool number_float(Json::number_float_t d, const Json::string_t& text) { return dom_.number_float(d, text); }
  bool string(Json::string_t& s) { return dom_.string(s); }
  bool binary(Json::binary_t& b) { return dom_.binary(b); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(Json::string_t& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ <= kMaxNesting) return true;
    error_ = "recursion limit exceeded";
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int depth_ = 0;
  std::string error_;
};

// Where a position (line and byte within it, both from 1) lies in `text`.
std::size_t offset_of(std::string_view text, Pos p) {
  std::size_t at = 0;
  for (std::uint32_t line = 1; line < p.line; ++line) at = text.find('\n', at) + 1;
  return at + p.column - 1;
}

}  // namespace

Read<Value> parse(std::string_view text) { return Parser(text).run(); }

std::string_view text_of(std::string_view text, const Value& v) {
  const std::size_t begin = offset_of(text, v.start);
  return text.substr(begin, offset_of(text, v.end) + 1 - begin);
}

Result<nlohmann::json, std::string> parse_document(std::string_view text) {
  // A NUL ends the text: a sender writing C strings may pass the terminator along (inside a string
  // it is refused all the same, as a bare control character). The parser takes a leading byte order
  // mark itself, and refuses strings that are not UTF-8.
  text = text.substr(0, text.find('\0'));
  nlohmann::json doc;
  DocumentBuilder builder(doc);
  const bool parsed = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder);
  if (!parsed) return fail(builder.error().empty() ? std::string("malformed JSON") : builder.error());
  return doc;
}

}  // namespace riruza::json
