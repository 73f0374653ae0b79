#include "util/json_wire.hpp"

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

std::string dump(const nlohmann::json& doc) {
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_pretty(const nlohmann::ordered_json& doc) {
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace riruza::json
