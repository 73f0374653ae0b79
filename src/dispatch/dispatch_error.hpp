#pragma once
// How a failed request is told to the hub: its error, the protocol's codes, and the code and sentence
// of each kind of failure the methods share (a file operation, unreadable params).
#include <cstdint>
#include <string>
#include <string_view>

#include "ops/io_error.hpp"
#include "util/json_strict.hpp"

namespace riruza {

// The failure of one request: the reply's "error" and the activity entry's outcome.
struct DispatchError {
  std::string message;
  std::int32_t code = 0;
  bool operator==(const DispatchError&) const = default;
};

// The protocol's error codes; -32056 is never produced.
namespace dispatch_code {
inline constexpr std::int32_t kUnknownMethod = -32050;  // also: the resource does not exist
inline constexpr std::int32_t kNotFound = -32050;
inline constexpr std::int32_t kNotAllowed = -32051;
inline constexpr std::int32_t kExecuteFailed = -32052;
inline constexpr std::int32_t kReadFailed = -32053;
inline constexpr std::int32_t kChangeFailed = -32054;
inline constexpr std::int32_t kMoveFailed = -32055;
inline constexpr std::int32_t kUnknownDatasource = -32057;
}  // namespace dispatch_code

// The three tables by which a failed file operation gets its code: a refusal is always -32051 and a
// missing file -32050; other I/O failures take the table's own code.
enum class FsCodeTable : std::uint8_t {
  Reading,   // fs.read, fs.list, fs.suggestResources, the read step of fs.edit: -32053
  Changing,  // fs.write, fs.delete, the write step of fs.edit: -32054
  Moving,    // fs.move: -32055
};
std::int32_t fs_error_code(FsCodeTable table, const FsOpError& error);

// "Resource not found: {path}", "{path} could not be {verb}: {reason}", or the refusal's text.
std::string fs_error_message(std::string_view path, std::string_view verb, const FsOpError& error);

// The WARN event "fs operation failed" with the method, the requested path and the raw detail.
void log_fs_error(std::string_view method, std::string_view path, const FsOpError& error);

// A failed file operation as its reply: logged, then the table's code and fs_error_message.
DispatchError fs_failure(std::string_view method, std::string_view path, std::string_view verb, FsCodeTable table,
                         const FsOpError& error);

// For fs.edit, when the file to edit cannot be read: logged under "fs.edit", with the reading
// table's code; a file that is not UTF-8 text and other I/O failures have sentences of their own.
DispatchError edit_read_error(std::string_view path, const FsOpError& error);

// The params errors: {"Invalid fs.search params: {}", -32053} and
// {"Invalid git.stageAndCommit params: {}", -32054}, with the reader's text.
DispatchError fs_search_params_error(const json::Error& error);
DispatchError git_params_error(const json::Error& error);

}  // namespace riruza
