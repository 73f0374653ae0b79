/*
 * Gives a method's answer as wire text or as a document, with direct_ taking precedence over
 * document_ whenever it is set.
 */
#include "dispatch/dispatch_value.hpp"

#include "util/json_text.hpp"

namespace riruza {

std::size_t DispatchValue::wire_size() const { return direct_ ? direct_->size() : json::dumped_size(document_); }

void DispatchValue::append_wire(std::string& out) const {
  if (direct_) {
    direct_->append_to(out);
  } else {
    json::dump_append(out, document_);
  }
}

nlohmann::json DispatchValue::document() const {
  if (!direct_) return document_;
  std::string text;
  text.reserve(direct_->size());
  direct_->append_to(text);
  // Relies on the direct value having written valid JSON.
  return json::parse_document(text).value();
}

}  // namespace riruza
