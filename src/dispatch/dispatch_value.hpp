#pragma once
// What a method answers: a value that becomes the reply's "result", or its DispatchError.
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "dispatch/dispatch_error.hpp"
#include "util/json_wire.hpp"
#include "util/result.hpp"

namespace riruza {

// What a request answers on success: a document, or a value written straight into the reply (a
// file's content, a long listing), which never exists as a document.
class DispatchValue {
 public:
  DispatchValue(nlohmann::json document) : document_(std::move(document)) {}
  explicit DispatchValue(std::shared_ptr<const json::DirectValue> direct) : direct_(std::move(direct)) {}

  // The compact wire text: its length (or the room to reserve for it), and the text appended to `out`.
  std::size_t wire_size() const;
  void append_wire(std::string& out) const;
  // The value as a document (read back from its wire text when it was written directly).
  nlohmann::json document() const;

 private:
  nlohmann::json document_;
  std::shared_ptr<const json::DirectValue> direct_;
};

using DispatchResult = Result<DispatchValue, DispatchError>;

}  // namespace riruza
