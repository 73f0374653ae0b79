/*
 * Maps failures to the code and sentence the hub receives. fs_failure is the common path: it logs
 * the raw detail, then joins fs_error_message with fs_error_code. edit_read_error follows the same
 * order but words I/O failures itself, and the two params errors carry fixed codes and are not
 * logged here.
 */
#include "dispatch/dispatch_error.hpp"

#include "access/allowlist.hpp"
#include "util/log.hpp"

namespace riruza {

std::int32_t fs_error_code(FsCodeTable table, const FsOpError& error) {
  if (error.is<AllowListError>()) return dispatch_code::kNotAllowed;
  if (error.is<FsOpError::NotFound>()) return dispatch_code::kNotFound;
  // There is no default case, so a compiler can warn when an enumerator is added without a code;
  // the return after the switch covers values outside the enum.
  switch (table) {
    case FsCodeTable::Reading:
      return dispatch_code::kReadFailed;
    case FsCodeTable::Changing:
      return dispatch_code::kChangeFailed;
    case FsCodeTable::Moving:
      return dispatch_code::kMoveFailed;
  }
  return dispatch_code::kReadFailed;
}

// The verb must be a past participle: "a.txt" and "moved" give "a.txt could not be moved: " and
// the reason.
std::string fs_error_message(std::string_view path, std::string_view verb, const FsOpError& error) {
  if (error.is<AllowListError>()) return error.to_string();
  if (error.is<FsOpError::NotFound>()) return "Resource not found: " + std::string(path);
  return std::string(path) + " could not be " + std::string(verb) + ": " + error.to_string();
}

void log_fs_error(std::string_view method, std::string_view path, const FsOpError& error) {
  if (!log::enabled(log::Level::Warn)) return;
  log::warn(log::target::kDispatch, "fs operation failed",
            {log::display("method", method), log::display("path", path), log::display("error", error.raw_detail())});
}

DispatchError fs_failure(std::string_view method, std::string_view path, std::string_view verb, FsCodeTable table,
                         const FsOpError& error) {
  log_fs_error(method, path, error);
  return {fs_error_message(path, verb, error), fs_error_code(table, error)};
}

DispatchError edit_read_error(std::string_view path, const FsOpError& error) {
  log_fs_error("fs.edit", path, error);
  std::int32_t code = fs_error_code(FsCodeTable::Reading, error);
  // Only I/O failures get the sentences that say the file was not edited; refusals and missing
  // files fall through to the shared wording.
  if (const auto* io = error.get_if<IoError>()) {
    if (io->kind() == IoErrorKind::InvalidData) return {std::string(path) + " is not a text file, so it was not edited", code};
    return {std::string(path) + " could not be read, so it was not edited (" + plain_io_error(*io) + ")", code};
  }
  return {fs_error_message(path, "read", error), code};
}

DispatchError fs_search_params_error(const json::Error& error) {
  return {"Invalid fs.search params: " + error.to_string(), dispatch_code::kReadFailed};
}

DispatchError git_params_error(const json::Error& error) {
  return {"Invalid git.stageAndCommit params: " + error.to_string(), dispatch_code::kChangeFailed};
}

}  // namespace riruza
