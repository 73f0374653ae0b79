#include "dispatch/fs_requests.hpp"

#include <algorithm>
#include <charconv>
#include <utility>
#include <variant>

#include "access/containment.hpp"
#include "dispatch/search_options.hpp"
#include "dispatch/written_file_metadata.hpp"
#include "ops/fs_ops.hpp"
#include "util/base64.hpp"
#include "util/no_wait.hpp"
#include "util/log.hpp"
#include "wire/params.hpp"
#include "wire/records.hpp"

namespace riruza {

namespace {

using Json = nlohmann::json;

// The fs.read result, written straight into the reply: the content is escaped (or encoded) from the
// bytes as read, with no document or intermediate copy between the file and the reply. Text is
// checked as it is written: a file's bytes are read once on their way into the reply.
class ReadReply final : public json::DirectValue {
 public:
  explicit ReadReply(fs_ops::ReadResult read) : read_(std::move(read)) {
    // "contentEncoding" and "metadata" sort after "content", and the metadata's keys are in order:
    // written as text, without a document whose every member and string would be allocated.
    tail_ = ",\"metadata\":{\"contentType\":\"text\",\"isDirectory\":";
    tail_ += read_.is_directory ? "true" : "false";
    tail_ += ",\"lastModified\":";
    json::string_append(tail_, read_.last_modified);
    tail_ += ",\"mimeType\":";
    json::string_append(tail_, read_.mime_type);
    tail_ += ",\"size\":";
    tail_ += std::to_string(read_.size);
    tail_ += read_.is_directory ? ",\"type\":\"directory\"}}" : ",\"type\":\"file\"}}";
  }

  // Room enough for the content as text (unless it is thick with escapes) and as base64.
  std::size_t size() const override {
    const std::size_t bytes = read_.content.size();
    return kHead.size() + std::max(json::checked_quote_room(bytes), base64::encoded_size(bytes) + 2) +
           kBase64.size() + tail_.size();
  }

  void append_to(std::string& out) const override {
    out += kHead;
    if (json::checked_quote_append(out, read_.content)) {
      out += kUtf8;
    } else {
      if (base64::encoded_size(read_.content.size()) > NoWait::kMaxBytes) NoWait::refuse_here();
      out += '"';
      base64::encode_append(out, read_.content);
      out += '"';
      out += kBase64;
    }
    out += tail_;
  }

 private:
  static constexpr std::string_view kHead = "{\"content\":";
  static constexpr std::string_view kUtf8 = ",\"contentEncoding\":\"utf8\"";
  static constexpr std::string_view kBase64 = ",\"contentEncoding\":\"base64\"";
  fs_ops::ReadResult read_;
  std::string tail_;
};

// The data source's root itself is refused like a grant refusal, and logged like any failed operation.
DispatchError root_refused(std::string_view method, std::string_view path, const fs_ops::RootRefused& refusal) {
  if (log::enabled(log::Level::Warn)) {
    log::warn(log::target::kDispatch, "fs operation failed",
              {log::display("method", method), log::display("path", path), log::display("error", refusal.message)});
  }
  return {refusal.message, dispatch_code::kNotAllowed};
}

// The fs.list result, written straight into the reply from the compact listing: {"hasMore",
// "nextPageToken" when there is a next page, "resources"}, each record's members in ascending order
// (accessMethod, contentType, extraType, lastModified, mimeType, name, size, type, uri).
class ListReply final : public json::DirectValue {
 public:
  explicit ListReply(DirectoryListing listing) : listing_(std::move(listing)) {
    head_ = listing_.has_more ? "{\"hasMore\":true" : "{\"hasMore\":false";
    if (listing_.next_page_token) {
      head_ += ",\"nextPageToken\":";
      json::string_append(head_, *listing_.next_page_token);
    }
    head_ += ",\"resources\":[";
    size_ = head_.size() + 2 + (listing_.page_size() > 0 ? listing_.page_size() - 1 : 0);
    for (std::size_t i = 0; i < listing_.page_size(); ++i) size_ += record_size(i);
  }

  std::size_t size() const override { return size_; }

  void append_to(std::string& out) const override {
    out += head_;
    std::string uri;
    for (std::size_t i = 0; i < listing_.page_size(); ++i) {
      if (i > 0) out += ',';
      const bool dir = listing_.is_dir(i);
      out += dir ? kDirectoryHead : kFileHead;
      json::quote_append(out, listing_.last_modified(i));
      out += ",\"mimeType\":";
      json::quote_append(out, listing_.mime_type(i));
      out += ",\"name\":";
      json::quote_append(out, listing_.name(i));
      if (auto size = listing_.size(i)) {
        out += ",\"size\":";
        char digits[24];
        out.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, *size).ptr - digits));
      }
      out += dir ? kDirectoryTail : kFileTail;
      const DirectoryListing::RelPath path = listing_.rel_path(i);
      uri.assign(kUriPrefix).append(path.head).append(path.tail);
      json::string_append(out, uri);
      out += '}';
    }
    out += "]}";
  }

 private:
  static constexpr std::string_view kFileHead =
      "{\"accessMethod\":\"qx\",\"contentType\":\"text\",\"extraType\":\"file\",\"lastModified\":";
  static constexpr std::string_view kDirectoryHead =
      "{\"accessMethod\":\"qx\",\"contentType\":\"text\",\"extraType\":\"directory\",\"lastModified\":";
  static constexpr std::string_view kFileTail = ",\"type\":\"file\",\"uri\":";
  static constexpr std::string_view kDirectoryTail = ",\"type\":\"directory\",\"uri\":";
  static constexpr std::string_view kUriPrefix = "file:./";

  std::size_t record_size(std::size_t i) const {
    const bool dir = listing_.is_dir(i);
    std::size_t size = (dir ? kDirectoryHead : kFileHead).size() + (dir ? kDirectoryTail : kFileTail).size() + 1;
    size += json::quoted_size(listing_.last_modified(i)) + std::string_view(",\"mimeType\":").size() +
            json::quoted_size(listing_.mime_type(i)) + std::string_view(",\"name\":").size() +
            json::quoted_size(listing_.name(i));
    if (auto bytes = listing_.size(i)) {
      char digits[24];
      size += std::string_view(",\"size\":").size() +
              static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, *bytes).ptr - digits);
    }
    // The prefix is plain ASCII: the uri's text escapes as the path's does.
    const DirectoryListing::RelPath path = listing_.rel_path(i);
    if (path.tail.empty()) return size + kUriPrefix.size() + json::string_size(path.head);
    // A folder's part and a name, both valid UTF-8: each escapes on its own.
    return size + kUriPrefix.size() + json::quoted_size(path.head) + json::quoted_size(path.tail) - 2;
  }

  DirectoryListing listing_;
  std::string head_;
  std::size_t size_ = 0;
};

}  // namespace

asio::awaitable<DispatchResult> dispatch_fs_read(const DispatchContext& ctx, const Json& params) {
  std::string path = params::text_or(params, "path", "");
  auto read = co_await fs_ops::read_resource(ctx.pool, ctx.allow_list, ctx.ds_connection_id, path);
  if (!read) co_return fail(fs_failure("fs.read", path, "read", FsCodeTable::Reading, read.error()));
  co_return DispatchValue(std::make_shared<const ReadReply>(std::move(*read)));
}

asio::awaitable<DispatchResult> dispatch_fs_write(const DispatchContext& ctx, const Json& params) {
  std::string path = params::text_or(params, "path", "");
  std::string content = params::text_or(params, "contentBase64", "");
  bool create_missing = params::flag(params::object_or_null(params, "options"), "createMissingDirectories") != false;
  auto written =
      co_await fs_ops::write_resource(ctx.pool, ctx.allow_list, ctx.ds_connection_id, path, content, create_missing);
  if (!written) co_return fail(fs_failure("fs.write", path, "written", FsCodeTable::Changing, written.error()));
  co_return Json{{"success", true},
                 {"uri", "file:./" + path},
                 {"bytesWritten", written->bytes_written},
                 {"metadata", written_file_metadata(path, written->bytes_written, written->last_modified)}};
}

asio::awaitable<DispatchResult> dispatch_fs_delete(const DispatchContext& ctx, const Json& params) {
  std::string path = params::text_or(params, "path", "");
  auto deleted = co_await fs_ops::delete_resource(ctx.pool, ctx.allow_list, ctx.ds_connection_id, path);
  if (!deleted) {
    if (auto* refusal = std::get_if<fs_ops::RootRefused>(&deleted.error())) {
      co_return fail(root_refused("fs.delete", path, *refusal));
    }
    co_return fail(fs_failure("fs.delete", path, "deleted", FsCodeTable::Changing, std::get<FsOpError>(deleted.error())));
  }
  co_return Json{{"success", true}};
}

asio::awaitable<DispatchResult> dispatch_fs_move(const DispatchContext& ctx, const Json& params) {
  std::string source = params::text_or(params, "sourcePath", "");
  std::string destination = params::text_or(params, "destinationPath", "");
  const Json& options = params::object_or_null(params, "options");
  bool overwrite = params::flag(options, "overwrite") != false;
  bool create_missing = params::flag(options, "createMissingDirectories") == true;
  auto moved = co_await fs_ops::move_resource(ctx.pool, ctx.allow_list, ctx.ds_connection_id, source, destination,
                                              overwrite, create_missing);
  if (!moved) {
    if (auto* refusal = std::get_if<fs_ops::RootRefused>(&moved.error())) {
      co_return fail(root_refused("fs.move", source, *refusal));
    }
    const auto& error = std::get<FsOpError>(moved.error());
    DispatchError reply = fs_failure("fs.move", source, "moved to " + destination, FsCodeTable::Moving, error);
    // Without folder creation a missing destination folder fails the same way as a missing source.
    if (error.is<FsOpError::NotFound>() && !create_missing) {
      reply.message = "Resource not found: " + source + " (or the folder for " + destination + " does not exist)";
    }
    co_return fail(std::move(reply));
  }
  co_return Json{{"success", true}};
}

asio::awaitable<DispatchResult> dispatch_fs_list(const DispatchContext& ctx, const Json& params) {
  std::string path = params::text_or(params, "path", ".");
  // The depth counts even when the options as a whole cannot be read; paging then does not.
  std::uint64_t depth = params::count(params::object_or_null(params, "options"), "depth").value_or(1);
  NorlFsListOptions paging = read_fs_list_options_lenient(params);
  bool follow = resolve_follow_symlinks(ctx.allow_list, ctx.policy, ctx.ds_connection_id);
  auto listed = co_await fs_ops::list_directory(ctx.pool, ctx.allow_list, ctx.ds_connection_id, path, depth, follow,
                                                paging.page_size, paging.page_token);
  if (!listed) co_return fail(fs_failure("fs.list", path, "listed", FsCodeTable::Reading, listed.error()));
  co_return DispatchValue(std::make_shared<const ListReply>(std::move(*listed)));
}

asio::awaitable<DispatchResult> dispatch_fs_search(const DispatchContext& ctx, const Json& params) {
  auto read = read_fs_search_wire_params(params);
  if (!read) co_return fail(fs_search_params_error(read.error()));
  bool follow = resolve_follow_symlinks(ctx.allow_list, ctx.policy, ctx.ds_connection_id);
  // Every failure after the params travels in the result's errorMessage.
  const NorlFindResourceParams search = find_params_from(read->options);
  NorlFindResourceResult found =
      co_await fs_ops::search_resources(ctx.pool, ctx.allow_list, ctx.ds_connection_id, search, follow);
  co_return Json(search_result_from(std::move(found)));
}

asio::awaitable<DispatchResult> dispatch_fs_suggest_resources(const DispatchContext& ctx, const Json& params) {
  std::string path = params::text_or(params, "path", ".");
  std::string query = params::text_or(params, "query", "");
  std::uint64_t limit = params::count(params, "limit").value_or(20);
  bool follow = resolve_follow_symlinks(ctx.allow_list, ctx.policy, ctx.ds_connection_id);
  auto suggested =
      co_await fs_ops::suggest_resources(ctx.pool, ctx.allow_list, ctx.ds_connection_id, path, query, limit, follow);
  if (!suggested) {
    co_return fail(fs_failure("fs.suggestResources", path, "searched", FsCodeTable::Reading, suggested.error()));
  }
  co_return Json(*suggested);
}

}  // namespace riruza
