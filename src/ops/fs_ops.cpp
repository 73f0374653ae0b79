/*
 * Carries out reads, writes, deletes, moves, listings, searches and suggestions on a thread pool,
 * so that blocking file calls stay off the coroutine's own thread. The coroutines at the end hand
 * a job to the pool and await it. The jobs for reading, writing, deleting and moving turn a
 * request into a RootedPath through resolve_target and act through that object, although a read
 * first tries a shorter way beneath the root. Failures come back as FsOpError or ChangeError
 * values, and an exception thrown in a job is turned into a reported failure too.
 */
#include "ops/fs_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <utility>

#include "access/containment.hpp"
#include "access/safe_path.hpp"
#include "ops/fs_list.hpp"
#include "ops/fs_search.hpp"
#include "ops/fs_suggest.hpp"
#include "ops/mime_types.hpp"
#include "util/base64.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/no_wait.hpp"
#include "util/pool_job.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace riruza::fs_ops {

namespace {

namespace fs = std::filesystem;

// Jobs that can also refuse to touch the root spell out Result with ChangeError instead, since
// FsOpError has no place for RootRefused.
template <class T>
using Outcome = Result<T, FsOpError>;

FsOpError io_failure(IoErrorKind kind, std::string text) { return FsOpError::from(IoError::wrapping(kind, std::move(text))); }

// Runs one operation as a job on the pool; a job that throws is reported as an I/O failure.
template <class T, class E, class F>
asio::awaitable<Result<T, E>> on_pool(asio::thread_pool& pool, F job) {
  // Two results are nested here: the outer one says whether the job ran to its end, the inner one
  // is the job's own answer and is passed on unchanged. Building E from an FsOpError lets the same
  // code serve both FsOpError and ChangeError.
  auto done = co_await try_on_pool(pool, std::move(job));
  if (!done) co_return fail(E(io_failure(IoErrorKind::Other, "background task failed")));
  co_return std::move(done).value();
}

// The safe path's refusal names the path as the request sent it, like the grant table's own.
FsOpError use_failure(const std::error_code& ec, const std::string& requested, const fs::path& root) {
  // Two error codes get their own form, an escape from the root and a file that is not regular;
  // the rest pass through as plain I/O errors. The root is converted lossily because a native path
  // need not be valid UTF-8.
  if (ec == SafePathErrc::escapes_root) {
    return FsOpError(AllowListError{AllowListError::PathEscapesRoot{requested, utf8::lossy(root.native())}});
  }
  if (ec == files::FileErrc::not_regular_file) return io_failure(IoErrorKind::InvalidInput, ec.message());
  return FsOpError::from(IoError::from(ec));
}

// Compares the target's containment form with the root's instead of looking at the request's text,
// since the root can be spelled in more than one way. delete_job and move_job ask this before they
// change anything.
bool names_root(const RootedPath& target) {
  auto form = containment_path(target.path());
  return form && *form == root_form(target.root());
}

std::string now_rfc3339() { return timefmt::rfc3339(timefmt::Clock::now()); }

// The figure is written out as text, so it has to be changed together with kMaxWholeFileBytes.
std::string too_large(std::string_view what) {
  return std::string(what) + " is larger than the 256 MiB limit";
}

// Shared by the whole process and read by pool threads while another thread may set it, hence
// atomic; null means that no hook is installed.
std::atomic<FileReadHook> file_read_hook{nullptr};

// Reads at most kMaxWholeFileBytes; a file that grows past the limit while being read is refused too.
Result<std::string, FsOpError> read_bounded(int fd, std::uint64_t expected, const std::string& requested) {
  // The pointer is loaded once and kept, so a hook cleared by another thread between the test and
  // the call cannot lead to a null call.
  if (FileReadHook hook = file_read_hook.load(std::memory_order_acquire)) {
    NoWait::refuse_here();  // a hook may wait
    hook(requested);
  }
  // `expected` is a size seen earlier and may be out of date; it is capped at the limit, and the
  // limit itself is passed separately, so a wrong guess does not widen what may be read.
  auto read = read_to_end(fd, static_cast<std::size_t>(kMaxWholeFileBytes),
                          static_cast<std::size_t>(std::min<std::uint64_t>(expected, kMaxWholeFileBytes)));
  if (!read) return fail(FsOpError::from(IoError::os(read.error())));
  if (read->over_limit) return fail(io_failure(IoErrorKind::FileTooLarge, too_large("the file")));
  return std::move(read->bytes);
}

// Whether a file of this metadata may be read whole; a refusal is the failure to report.
std::optional<FsOpError> unreadable(const FileStat& st) {
  // A folder is reported with the system's own EISDIR. Callers that want to answer for folders
  // must test for them before they come here.
  if (S_ISDIR(st.st_mode)) return FsOpError::from(IoError::os(EISDIR));
  // Opening a FIFO would wait for a writer forever, and a device has no end.
  if (!S_ISREG(st.st_mode)) return io_failure(IoErrorKind::InvalidInput, "it is not a regular file");
  // st_size is signed, so it is cast before the comparison. A file of exactly kMaxWholeFileBytes
  // passes; one byte more is refused.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxWholeFileBytes) {
    return io_failure(IoErrorKind::FileTooLarge, too_large("the file"));
  }
  return std::nullopt;
}

// The bytes of a regular file, at most kMaxWholeFileBytes of them.
Outcome<std::string> read_file_bytes(const RootedPath& target, const std::string& requested, const FileStat& st) {
  if (auto refused = unreadable(st)) return fail(std::move(*refused));
  // What was looked at may have been swapped since: the descriptor's own file is judged again.
  auto fd = target.open_read();
  if (!fd) return fail(use_failure(fd.error(), requested, target.root()));
  FileStat opened;
  if (::fstat(fd->get(), &opened) != 0) return fail(FsOpError::from(IoError::last_os_error()));
  // The size is taken afresh from the descriptor, so a file that grew or was replaced after the
  // first look is refused before any of it is read.
  if (static_cast<std::uint64_t>(opened.st_size) > kMaxWholeFileBytes) {
    return fail(io_failure(IoErrorKind::FileTooLarge, too_large("the file")));
  }
  return read_bounded(fd->get(), static_cast<std::uint64_t>(opened.st_size), requested);
}

// Reading a folder through read_resource succeeds with no content and the directory flag set,
// whereas read_text reports EISDIR for it.
ReadResult folder_result(const FileStat& st) {
  ReadResult result;
  result.last_modified = modified_time_text(st);
  result.mime_type = "application/directory";
  result.is_directory = true;
  return result;
}

ReadResult file_result(const std::string& path, const FileStat& st, std::string bytes) {
  ReadResult result;
  result.last_modified = modified_time_text(st);
  result.mime_type = guess_mime_type(last_segment(path));
  // The size is that of the bytes actually read, not st_size, so it agrees with the content even
  // if the file changed in between. It must be taken before the bytes are moved away on the next
  // line.
  result.size = bytes.size();
  result.content = std::move(bytes);
  return result;
}

// The read through one openat2 beneath the root; none when it did not get as far as reading, and
// the full rule then decides.
std::optional<Outcome<ReadResult>> read_beneath_root(const AllowList& allow_list, const std::string& id,
                                                     const std::string& path) {
  auto entry = allow_list.get(id);
  // An unknown id is not reported here: read_job goes on to resolve_target, which produces the
  // proper error.
  if (!entry) return std::nullopt;
  auto pinned = open_beneath_root((*entry)->root_path, path);
  if (!pinned) return std::nullopt;
  FileStat st;
  if (::fstat(pinned->get(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return Outcome<ReadResult>(folder_result(st));
  // The pinned descriptor is judged before it is reopened for reading, so a FIFO or a device is
  // refused without a read open that could block.
  if (auto refused = unreadable(st)) return Outcome<ReadResult>(fail(std::move(*refused)));
  auto fd = reopen_for_reading(*pinned);
  if (!fd) return std::nullopt;
  auto bytes = read_bounded(fd->get(), static_cast<std::uint64_t>(st.st_size), path);
  // Once reading has begun the outcome is final. A failure is returned as the answer and does not
  // send read_job into a second attempt.
  if (!bytes) return Outcome<ReadResult>(fail(std::move(bytes).error()));
  return Outcome<ReadResult>(file_result(path, st, std::move(*bytes)));
}

// Tries the short way first and falls back to the full resolution only when that gives no answer
// at all; a refusal from the short way, such as a file too large, is an answer.
Outcome<ReadResult> read_job(const AllowList& allow_list, const std::string& id, const std::string& path) {
  if (auto done = read_beneath_root(allow_list, id, path)) return std::move(*done);
  NoWait::refuse_here();  // the full rule walks the path a name at a time
  auto target = resolve_target(allow_list, id, path, false);
  if (!target) return fail(std::move(target).error());
  auto st = target->stat();
  if (!st) return fail(use_failure(st.error(), path, target->root()));
  // Folders are answered here because read_file_bytes would turn them into an error.
  if (S_ISDIR(st->st_mode)) return folder_result(*st);
  auto bytes = read_file_bytes(*target, path, *st);
  if (!bytes) return fail(std::move(bytes).error());
  return file_result(path, *st, std::move(*bytes));
}

// Shared by write_job and write_text. Missing parent folders are made first, as the write comes
// straight after; a target without a parent skips that step.
Outcome<WriteResult> write_bytes(const RootedPath& target, const std::string& requested, std::string_view bytes,
                                 bool create_missing) {
  if (create_missing) {
    if (auto parent = target.parent()) {
      auto made = parent->create_dirs();
      if (!made) return fail(use_failure(made.error(), requested, target.root()));
    }
  }
  auto written = target.write_all(bytes);
  if (!written) return fail(use_failure(written.error(), requested, target.root()));
  WriteResult result;
  result.bytes_written = *written;
  auto st = target.stat();
  // By now the bytes are written, so a failing stat does not turn the write into a failure; the
  // current time is reported instead.
  result.last_modified = st ? modified_time_text(*st) : now_rfc3339();
  return result;
}

Outcome<WriteResult> write_job(const AllowList& allow_list, const std::string& id, const std::string& path,
                               const std::string& content_base64, bool create_missing) {
  // The path is resolved before the content is looked at, so a refused path is reported even when
  // the content is bad as well.
  auto target = resolve_target(allow_list, id, path, true);
  if (!target) return fail(std::move(target).error());
  // Refused before decoding when even the shortest reading of the text is too large.
  if (content_base64.size() / 4 * 3 > kMaxWholeFileBytes + 2) {
    return fail(io_failure(IoErrorKind::FileTooLarge, too_large("the content")));
  }
  auto bytes = base64::decode(content_base64);
  if (!bytes) return fail(io_failure(IoErrorKind::InvalidData, std::move(bytes).error()));
  // The early test is only an estimate; this one is exact.
  if (bytes->size() > kMaxWholeFileBytes) return fail(io_failure(IoErrorKind::FileTooLarge, too_large("the content")));
  return write_bytes(*target, path, *bytes, create_missing);
}

// Builds the sentence around a participle given by the caller: path "." with "deleted" gives "'.'
// is the datasource root, which cannot be deleted".
std::string root_refusal(const std::string& path, std::string_view what) {
  return "'" + path + "' is the datasource root, which cannot be " + std::string(what);
}

Result<Unit, ChangeError> delete_job(const AllowList& allow_list, const std::string& id, const std::string& path) {
  auto target = resolve_target(allow_list, id, path, true);
  if (!target) return fail(ChangeError(std::move(target).error()));
  if (names_root(*target)) return fail(ChangeError(RootRefused{root_refusal(path, "deleted")}));
  auto st = target->stat();
  if (!st) return fail(ChangeError(use_failure(st.error(), path, target->root())));
  // The kind found by stat chooses the call: a folder goes with everything in it, anything else is
  // removed as a single file. If stat fails, nothing is removed.
  auto removed = S_ISDIR(st->st_mode) ? target->remove_dir_all() : target->remove_file();
  if (!removed) return fail(ChangeError(use_failure(removed.error(), path, target->root())));
  return Unit{};
}

// Both ends are resolved and checked against the root before anything on disk changes. The source
// comes first, so its error is the one reported when both ends are bad.
Result<Unit, ChangeError> move_job(const AllowList& allow_list, const std::string& id, const std::string& source,
                                   const std::string& destination, bool overwrite, bool create_missing) {
  auto from = resolve_target(allow_list, id, source, true);
  if (!from) return fail(ChangeError(std::move(from).error()));
  if (names_root(*from)) return fail(ChangeError(RootRefused{root_refusal(source, "moved")}));
  auto to = resolve_target(allow_list, id, destination, true);
  if (!to) return fail(ChangeError(std::move(to).error()));
  if (names_root(*to)) return fail(ChangeError(RootRefused{root_refusal(destination, "replaced")}));
  // Tested before create_dirs, so a move refused for this reason leaves no new folders behind.
  if (!overwrite && to->stat()) {
    return fail(ChangeError(
        io_failure(IoErrorKind::AlreadyExists, "something already exists at the destination and overwrite is off")));
  }
  if (create_missing) {
    if (auto parent = to->parent()) {
      auto made = parent->create_dirs();
      if (!made) return fail(ChangeError(use_failure(made.error(), destination, to->root())));
    }
  }
  auto renamed = from->rename_to(*to);
  // A failed rename is reported against the source, while a failure to make folders above names
  // the destination.
  if (!renamed) return fail(ChangeError(use_failure(renamed.error(), source, from->root())));
  return Unit{};
}

}  // namespace

// Picks the resolver by what the caller means to do: reads pass false, while writes, deletes and
// moves pass true. The entry is fetched as well because the result must carry the root that later
// calls on it stay beneath; either lookup can fail and is reported as it is.
Result<RootedPath, FsOpError> resolve_target(const AllowList& allow_list, const std::string& ds_connection_id,
                                             const std::string& requested, bool for_change) {
  auto joined = for_change ? allow_list.resolve_for_change(ds_connection_id, requested)
                           : allow_list.resolve_within_root(ds_connection_id, requested);
  if (!joined) return fail(FsOpError(std::move(joined).error()));
  auto entry = allow_list.get(ds_connection_id);
  if (!entry) return fail(FsOpError(std::move(entry).error()));
  return RootedPath((*entry)->root_path, std::move(*joined));
}

asio::awaitable<Result<std::string, FsOpError>> read_text(asio::thread_pool& pool, const RootedPath& target,
                                                          const std::string& requested) {
  // Capturing by reference works because this coroutine stays suspended until the job is done. Its
  // own parameters are references too, so the caller must keep the arguments alive until the
  // awaited result arrives.
  co_return co_await on_pool<std::string, FsOpError>(pool, [&]() -> Outcome<std::string> {
    auto st = target.stat();
    if (!st) return fail(use_failure(st.error(), requested, target.root()));
    auto bytes = read_file_bytes(target, requested, *st);
    if (!bytes) return fail(std::move(bytes).error());
    // The text is returned whole or not at all; invalid bytes are not replaced.
    if (!utf8::is_valid(*bytes)) return fail(io_failure(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
    return std::move(*bytes);
  });
}

// Missing parent folders are always created here, unlike write_resource, where the request
// decides.
asio::awaitable<Result<WriteResult, FsOpError>> write_text(asio::thread_pool& pool, const RootedPath& target,
                                                           const std::string& requested, const std::string& text) {
  co_return co_await on_pool<WriteResult, FsOpError>(pool,
                                                     [&] { return write_bytes(target, requested, text, true); });
}

// The release store pairs with the acquire load in read_bounded, so whatever was set up before
// installing the hook is visible to the thread that calls it.
void set_file_read_hook(FileReadHook hook) { file_read_hook.store(hook, std::memory_order_release); }

std::string modified_time_text(const FileStat& st) {
  auto text = timefmt::rfc3339(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  // A timestamp that cannot be written as RFC 3339 is replaced by the current time, so callers
  // always get a text.
  return text ? std::move(*text) : now_rfc3339();
}

// "a/b.txt" gives "b.txt", a path without a slash is returned whole, and "a/" gives an empty text.
std::string last_segment(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

asio::awaitable<Result<ReadResult, FsOpError>> read_resource(asio::thread_pool& pool, const AllowList& allow_list,
                                                             const std::string& ds_connection_id,
                                                             const std::string& path) {
  co_return co_await on_pool<ReadResult, FsOpError>(pool, [&] { return read_job(allow_list, ds_connection_id, path); });
}

asio::awaitable<Result<WriteResult, FsOpError>> write_resource(asio::thread_pool& pool, const AllowList& allow_list,
                                                               const std::string& ds_connection_id,
                                                               const std::string& path,
                                                               const std::string& content_base64,
                                                               bool create_missing) {
  co_return co_await on_pool<WriteResult, FsOpError>(
      pool, [&] { return write_job(allow_list, ds_connection_id, path, content_base64, create_missing); });
}

asio::awaitable<Result<Unit, ChangeError>> delete_resource(asio::thread_pool& pool, const AllowList& allow_list,
                                                           const std::string& ds_connection_id,
                                                           const std::string& path) {
  co_return co_await on_pool<Unit, ChangeError>(pool, [&] { return delete_job(allow_list, ds_connection_id, path); });
}

asio::awaitable<Result<Unit, ChangeError>> move_resource(asio::thread_pool& pool, const AllowList& allow_list,
                                                         const std::string& ds_connection_id,
                                                         const std::string& source, const std::string& destination,
                                                         bool overwrite, bool create_missing) {
  co_return co_await on_pool<Unit, ChangeError>(pool, [&] {
    return move_job(allow_list, ds_connection_id, source, destination, overwrite, create_missing);
  });
}

// Awaits the pool directly rather than through on_pool so that the failure message can include the
// reason the job gave. An absent page_size lists everything.
asio::awaitable<Result<DirectoryListing, FsOpError>> list_directory(
    asio::thread_pool& pool, const AllowList& allow_list, const std::string& ds_connection_id, const std::string& path,
    std::uint64_t depth, bool follow_symlinks, std::optional<std::uint64_t> page_size,
    const std::optional<std::string>& page_token) {
  auto done = co_await try_on_pool(pool, [&] {
    return list_directory_compact(allow_list, ds_connection_id, path, depth, follow_symlinks, page_size, page_token);
  });
  if (!done) {
    co_return fail(io_failure(IoErrorKind::Other,
                              "list_directory blocking task panicked or was cancelled: " + done.error()));
  }
  co_return std::move(done).value();
}

// There is no error channel in the return type: a job that fails to finish yields a result with
// zero matches and the reason in error_message, so callers have to look at that field.
asio::awaitable<NorlFindResourceResult> search_resources(asio::thread_pool& pool, const AllowList& allow_list,
                                                        const std::string& ds_connection_id,
                                                        const NorlFindResourceParams& params, bool follow_symlinks) {
  auto done = co_await try_on_pool(
      pool, [&] { return find_resources_blocking(allow_list, ds_connection_id, params, follow_symlinks); });
  if (!done) {
    NorlFindResourceResult result;
    result.total_matches = 0;
    result.error_message = "find_resources blocking task panicked or was cancelled: " + done.error();
    co_return result;
  }
  co_return std::move(done).value();
}

// As in list_directory, a job that did not finish becomes an I/O failure naming the operation and
// the reason, while the job's own result is passed on as it is.
asio::awaitable<Result<NorlResourceSuggestionsResponse, FsOpError>> suggest_resources(
    asio::thread_pool& pool, const AllowList& allow_list, const std::string& ds_connection_id, const std::string& path,
    const std::string& query, std::uint64_t limit, bool follow_symlinks) {
  auto done = co_await try_on_pool(pool, [&] {
    return suggest_resources_blocking(allow_list, ds_connection_id, path, query, limit, follow_symlinks);
  });
  if (!done) {
    co_return fail(io_failure(IoErrorKind::Other,
                              "suggest_resources blocking task panicked or was cancelled: " + done.error()));
  }
  co_return std::move(done).value();
}

}  // namespace riruza::fs_ops
