#pragma once
// JSON written for the wire: documents as compact text, and values written straight into a reply.
// Text from outside becomes a document in json_text.hpp (included here for the readers of hub frames).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json_text.hpp"
#include "util/result.hpp"

namespace riruza::json {

// Compact text; members of objects in ascending key order; invalid UTF-8 becomes U+FFFD.
std::string dump(const nlohmann::json& doc);

// The length of dump(doc), and dump(doc) appended to `out`: a reply is measured first and then
// written once into a buffer of its size.
std::size_t dumped_size(const nlohmann::json& doc);
void dump_append(std::string& out, const nlohmann::json& doc);

// Any text as a JSON string, as dump() writes it: its length, and the string appended to `out`.
std::size_t string_size(std::string_view text);
void string_append(std::string& out, std::string_view text);

// The length of a text as a JSON string when the text is valid UTF-8, found in the same pass as
// that check; none when it is not.
std::optional<std::size_t> checked_quoted_size(std::string_view text);

// A text as a JSON string when it is valid UTF-8, checked and written in one pass; `out` is left as
// it was, and the answer is false, when it is not. The room to reserve in `out` for it: enough for
// one escape in eight bytes (a text with more grows `out` as it goes).
// Written with the widest scan the CPU has, or with the narrow one every CPU has (kept for tests).
// Under NoWait, a text whose escapes take it past NoWait::kMaxBytes throws WouldBlock.
enum class Scan { Widest, Narrow };
std::size_t checked_quote_room(std::size_t text_size);
bool checked_quote_append(std::string& out, std::string_view text, Scan scan = Scan::Widest);

// A text already known to be valid UTF-8 (a file's content) as a JSON string, written as dump()
// writes it without checking the text again: its length, and the text appended to `out`.
std::size_t quoted_size(std::string_view valid_utf8);
void quote_append(std::string& out, std::string_view valid_utf8);
// The same with its quoted_size already known: a large text is scanned once more, not twice.
void quote_append(std::string& out, std::string_view valid_utf8, std::size_t quoted);
// Writes the quoted text at `at` (quoted_size bytes); the end of what was written.
char* quote_into(char* at, std::string_view valid_utf8);

// A value written straight into a reply instead of through a document (a file's content, a long
// listing): compact JSON, members in ascending key order, as dump() would write the same value.
// size() is its exact length, or for a value measured only as it is written the room to reserve.
class DirectValue {
 public:
  virtual ~DirectValue() = default;
  virtual std::size_t size() const = 0;
  virtual void append_to(std::string& out) const = 0;
};

// Two-space pretty text in the document's own member order, no final line feed.
std::string dump_pretty(const nlohmann::ordered_json& doc);

}  // namespace riruza::json
