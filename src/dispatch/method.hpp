#pragma once
// What every data-source method shares: its outcome, what it is given, the capability check, and
// how a failure becomes a JSON-RPC error code and a sentence for the hub.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "access/allowlist.hpp"
#include "wire/device_policy.hpp"
#include "ops/io_error.hpp"
#include "util/json_strict.hpp"
#include "util/json_wire.hpp"
#include "util/result.hpp"

namespace riruza {

namespace asio = boost::asio;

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

// The three tables by which a failed file operation gets its code: a refusal is always -32051 and a
// missing file -32050; other I/O failures take the table's own code.
enum class FsCodeTable : std::uint8_t {
  Reading,   // fs.read, fs.list, fs.suggestResources, the read step of fs.edit: -32053
  Changing,  // fs.write, fs.delete, the write step of fs.edit: -32054
  Moving,    // fs.move: -32055
};
std::int32_t fs_error_code(FsCodeTable table, const FsOpError& error);

// What every arm of the router is given. The references are the request task's copies and outlive
// the arm.
struct DispatchContext {
  asio::thread_pool& pool;
  const AllowList& allow_list;
  const DevicePolicy& policy;
  const std::string& ds_connection_id;
};

// The grant and the device ceiling must allow the capability (and the command, when given); a
// refusal is {the refusal's text, -32051}.
Status<DispatchError> check_capability(const AllowList& allow_list, const DevicePolicy& policy,
                                       const std::string& ds_connection_id, std::string_view capability,
                                       const std::optional<std::string>& command);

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

// The "metadata" of a file that fs.write or fs.edit wrote: its type, uri, MIME type, size and time.
nlohmann::json written_file_metadata(const std::string& path, std::uint64_t size, const std::string& last_modified);

// The followSymlinks setting of the device policy's root that holds the data source's root;
// false for an unknown data source or one outside every policy root.
bool resolve_follow_symlinks(const AllowList& allow_list, const DevicePolicy& policy,
                             const std::string& ds_connection_id);

// The params errors: {"Invalid fs.search params: {}", -32053} and
// {"Invalid git.stageAndCommit params: {}", -32054}, with the reader's text.
DispatchError fs_search_params_error(const json::Error& error);
DispatchError git_params_error(const json::Error& error);

}  // namespace riruza
