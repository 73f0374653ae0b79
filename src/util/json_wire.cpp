#include "util/json_wire.hpp"

#include "util/utf8.hpp"

namespace riruza::json {

Result<nlohmann::json, std::string> parse_document(std::string_view text) {
  bool too_deep = false;
  auto limit = [&too_deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth >= kMaxNesting) {
      too_deep = true;
    }
    return !too_deep;
  };
  try {
    auto doc = nlohmann::json::parse(text.begin(), text.end(), limit, /*allow_exceptions=*/true,
                                     /*ignore_comments=*/false);
    if (too_deep) return fail(std::string("recursion limit exceeded"));
    return doc;
  } catch (const nlohmann::json::exception& e) {
    if (too_deep) return fail(std::string("recursion limit exceeded"));
    return fail(std::string(e.what()));
  }
}

namespace {

std::string library_dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The library's escaping, byte for byte, without its per-byte UTF-8 decoding: replies carry whole
// files, and this is most of the time spent on a large one.
void write_string(std::string& out, std::string_view text) {
  if (!utf8::is_valid(text)) {
    out += library_dump(nlohmann::json(std::string(text)));  // it knows how to replace bad bytes
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain_from, i - plain_from);
    plain_from = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(text.data() + plain_from, text.size() - plain_from);
  out += '"';
}

void write_value(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto member = value.begin(); member != value.end(); ++member) {
        if (!first) out += ',';
        first = false;
        write_string(out, member.key());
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
      write_string(out, value.get_ref<const std::string&>());
      return;
    default:
      out += library_dump(value);
  }
}

}  // namespace

std::string dump(const nlohmann::json& doc) {
  std::string out;
  write_value(out, doc);
  return out;
}

std::string dump_pretty(const nlohmann::ordered_json& doc) {
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace riruza::json
