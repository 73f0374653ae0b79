#pragma once
// The file operations the hub asks for: read, write, delete and move a path of a data source, and
// the jobs that hand listings, searches and suggestions to the pool for blocking work.
//
// Every operation takes the request's own copy of the grant table, which must outlive the await.
// Paths are the request's texts, relative to the data source's root; each is resolved by the
// containment rule and then acted on only through RootedPath, so nothing outside the root is
// touched even when a folder on the way is swapped for a link meanwhile.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "access/allowlist.hpp"
#include "access/safe_path.hpp"
#include "ops/io_error.hpp"
#include "ops/fs_list.hpp"
#include "wire/records.hpp"
#include "util/result.hpp"

namespace riruza::fs_ops {

namespace asio = boost::asio;

// fs.read and fs.write hold a file whole in memory; larger files are refused.
inline constexpr std::uint64_t kMaxWholeFileBytes = 256ull * 1024 * 1024;

struct ReadResult {
  std::string mime_type;
  std::string last_modified;
  std::string content;  // the bytes read, sent as text when they are UTF-8 and in base64 otherwise
  std::uint64_t size = 0;
  bool is_directory = false;
};

struct WriteResult {
  std::uint64_t bytes_written = 0;
  std::string last_modified;
};

// The request named the data source's root itself (directly, as "." or through a link), which
// fs.delete and fs.move never remove, rename or replace. `message` is the sentence for the hub.
struct RootRefused {
  std::string message;
};

using ChangeError = std::variant<FsOpError, RootRefused>;

asio::awaitable<Result<ReadResult, FsOpError>> read_resource(asio::thread_pool& pool, const AllowList& allow_list,
                                                             const std::string& ds_connection_id,
                                                             const std::string& path);

// `content_base64`: standard alphabet with padding; anything else fails as an invalid-data error.
// The file stays the same file to its users (RootedPath::write_all): replaced through a temporary
// file where that keeps it so, when a failed write leaves the old file whole and no new file
// behind, otherwise rewritten in place; folders it created stay.
asio::awaitable<Result<WriteResult, FsOpError>> write_resource(asio::thread_pool& pool, const AllowList& allow_list,
                                                               const std::string& ds_connection_id,
                                                               const std::string& path,
                                                               const std::string& content_base64,
                                                               bool create_missing);

asio::awaitable<Result<Unit, ChangeError>> delete_resource(asio::thread_pool& pool, const AllowList& allow_list,
                                                           const std::string& ds_connection_id,
                                                           const std::string& path);

asio::awaitable<Result<Unit, ChangeError>> move_resource(asio::thread_pool& pool, const AllowList& allow_list,
                                                         const std::string& ds_connection_id,
                                                         const std::string& source, const std::string& destination,
                                                         bool overwrite, bool create_missing);

// fs.list, fs.search and fs.suggestResources: the listing, the search and the suggestions each run
// as one job on the pool. A job that fails itself becomes an I/O failure of the "other" kind (for
// the search: an errorMessage in its result, which never fails).
asio::awaitable<Result<DirectoryListing, FsOpError>> list_directory(
    asio::thread_pool& pool, const AllowList& allow_list, const std::string& ds_connection_id, const std::string& path,
    std::uint64_t depth, bool follow_symlinks, std::optional<std::uint64_t> page_size,
    const std::optional<std::string>& page_token);

asio::awaitable<NorlFindResourceResult> search_resources(asio::thread_pool& pool, const AllowList& allow_list,
                                                        const std::string& ds_connection_id,
                                                        const NorlFindResourceParams& params, bool follow_symlinks);

asio::awaitable<Result<NorlResourceSuggestionsResponse, FsOpError>> suggest_resources(
    asio::thread_pool& pool, const AllowList& allow_list, const std::string& ds_connection_id, const std::string& path,
    const std::string& query, std::uint64_t limit, bool follow_symlinks);

// The requested path resolved in the data source (resolve_for_change when `for_change`, else
// resolve_within_root) and bound to its root for the use step; a refusal is FsOpError::AllowList.
Result<RootedPath, FsOpError> resolve_target(const AllowList& allow_list, const std::string& ds_connection_id,
                                             const std::string& requested, bool for_change);

// For fs.edit: the whole file as text; bytes that are not UTF-8 fail as an invalid-data error.
// `requested` is the path as the request sent it, for the texts of refusals.
asio::awaitable<Result<std::string, FsOpError>> read_text(asio::thread_pool& pool, const RootedPath& target,
                                                          const std::string& requested);

// For fs.edit: creates the missing folders above the file, then replaces it with the text as
// fs.write does (a failure leaves the old file whole); the modification time is read afterwards
// (the current time when it cannot be).
asio::awaitable<Result<WriteResult, FsOpError>> write_text(asio::thread_pool& pool, const RootedPath& target,
                                                           const std::string& requested, const std::string& text);

// Runs in every whole-file read, given the path as requested, just before the bytes are read: tests
// hold reads there, as a hung network mount would. None (the default): nothing runs.
using FileReadHook = void (*)(const std::string& requested);
void set_file_read_hook(FileReadHook hook);

// The modification time of the metadata as RFC 3339 text in UTC.
std::string modified_time_text(const FileStat& st);

// The text after the last "/" of a requested path (the whole text without one), the name the
// MIME type is guessed from.
std::string last_segment(const std::string& path);

}  // namespace riruza::fs_ops
