/*
 * Classifies input/output failures and words them twice: as a plain sentence and as a technical
 * text. An errno value is mapped to a kind, and the kind picks a table row with its description
 * and, where there is one, its sentence. IoError remembers which of four forms it was built in,
 * and that form decides where its technical text comes from. FsOpError sits on top, sets missing
 * files apart from other failures and leaves the wording of those others to IoError and
 * plain_io_error.
 */
#include "ops/io_error.hpp"

#include <array>
#include <cerrno>
#include <utility>

#include "util/files.hpp"
#include "util/utf8.hpp"

namespace riruza {

namespace {

struct KindRow {
  IoErrorKind kind;
  std::string_view description;
  std::string_view sentence;  // empty: the standard text is shown instead
};

// Indexed by IoErrorKind.
constexpr std::array kKinds = {
    KindRow{IoErrorKind::NotFound, "entity not found", "it does not exist"},
    KindRow{IoErrorKind::PermissionDenied, "permission denied", "permission denied"},
    KindRow{IoErrorKind::AlreadyExists, "entity already exists", "something already exists at that path"},
    KindRow{IoErrorKind::NotADirectory, "not a directory", "part of the path is a file, not a folder"},
    KindRow{IoErrorKind::IsADirectory, "is a directory", "it is a folder, not a file"},
    KindRow{IoErrorKind::DirectoryNotEmpty, "directory not empty", "the folder is not empty"},
    KindRow{IoErrorKind::ReadOnlyFilesystem, "read-only filesystem or storage medium", "the disk is read-only"},
    KindRow{IoErrorKind::StaleNetworkFileHandle, "stale network file handle",
            "the network file is no longer available"},
    KindRow{IoErrorKind::TimedOut, "timed out", "the operation timed out"},
    KindRow{IoErrorKind::StorageFull, "no storage space", "there is not enough disk space"},
    KindRow{IoErrorKind::QuotaExceeded, "filesystem quota exceeded", "there is not enough disk space"},
    KindRow{IoErrorKind::FileTooLarge, "file too large", "the file is too large"},
    KindRow{IoErrorKind::ResourceBusy, "resource busy", "the file is in use"},
    KindRow{IoErrorKind::ExecutableFileBusy, "executable file busy", "the file is in use"},
    KindRow{IoErrorKind::CrossesDevices, "cross-device link or rename", "it cannot be moved to a different disk"},
    KindRow{IoErrorKind::InvalidFilename, "invalid filename", "the name is not valid"},
    KindRow{IoErrorKind::ConnectionRefused, "connection refused", ""},
    KindRow{IoErrorKind::ConnectionReset, "connection reset", ""},
    KindRow{IoErrorKind::BrokenPipe, "broken pipe", ""},
    KindRow{IoErrorKind::WouldBlock, "operation would block", ""},
    KindRow{IoErrorKind::InvalidInput, "invalid input parameter", ""},
    KindRow{IoErrorKind::InvalidData, "invalid data", ""},
    KindRow{IoErrorKind::Interrupted, "operation interrupted", ""},
    KindRow{IoErrorKind::OutOfMemory, "out of memory", ""},
    KindRow{IoErrorKind::FilesystemLoop, "filesystem loop or indirection limit", ""},
    KindRow{IoErrorKind::UnexpectedEof, "unexpected end of file", ""},
    KindRow{IoErrorKind::Unsupported, "unsupported", ""},
    KindRow{IoErrorKind::Other, "other error", ""},
    KindRow{IoErrorKind::Uncategorized, "uncategorized error", ""},
};

// Checked at compile time because row_of indexes without a search: a row out of place would give
// one kind another's text. The size test catches rows missing at the end, and it works as long as
// Uncategorized stays the last enumerator.
constexpr bool rows_follow_the_kinds() {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (static_cast<std::size_t>(kKinds[i].kind) != i) return false;
  }
  return kKinds.size() == static_cast<std::size_t>(IoErrorKind::Uncategorized) + 1;
}
static_assert(rows_follow_the_kinds());

const KindRow& row_of(IoErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// Lowers the whole first character, not the first byte, so a multi-byte letter stays intact. Text
// that is empty or has a sequence length of 0 at its start comes back unchanged.
std::string lower_first(std::string text) {
  if (text.empty()) return text;
  std::size_t len = utf8::sequence_length(text, 0);
  if (len == 0) return text;
  return utf8::to_lower(std::string_view(text).substr(0, len)) + text.substr(len);
}

}  // namespace

// Several numbers can share a kind, as EPERM and EACCES do, so the kind can't be turned back into
// the number; IoError keeps errnum beside it. EWOULDBLOCK needs no case of its own: on Linux it
// equals EAGAIN, and a second label would not compile.
IoErrorKind io_error_kind_for(int errnum) {
  switch (errnum) {
    case ENOENT: return IoErrorKind::NotFound;
    case EPERM:
    case EACCES: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
    case EROFS: return IoErrorKind::ReadOnlyFilesystem;
    case ESTALE: return IoErrorKind::StaleNetworkFileHandle;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case ENOSPC: return IoErrorKind::StorageFull;
    case EDQUOT: return IoErrorKind::QuotaExceeded;
    case EFBIG: return IoErrorKind::FileTooLarge;
    case EBUSY: return IoErrorKind::ResourceBusy;
    case ETXTBSY: return IoErrorKind::ExecutableFileBusy;
    case EXDEV: return IoErrorKind::CrossesDevices;
    case ENAMETOOLONG: return IoErrorKind::InvalidFilename;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case ELOOP: return IoErrorKind::FilesystemLoop;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    default: return IoErrorKind::Uncategorized;
  }
}

std::string_view io_error_kind_description(IoErrorKind kind) { return row_of(kind).description; }

IoError IoError::os(int errnum) { return IoError(Form::Os, io_error_kind_for(errnum), errnum, {}); }
// Later calls can overwrite errno, so this has to run right after the failing one.
IoError IoError::last_os_error() { return os(errno); }
IoError IoError::from(const std::error_code& ec) {
  // Both categories carry errno values on POSIX systems, so the number can be classified; other
  // categories number their errors their own way, and just their message is kept.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) return os(ec.value());
  return wrapping(IoErrorKind::Other, ec.message());
}
// The 0 is a filler: raw_os_error checks the form before it gives a number out.
IoError IoError::simple(IoErrorKind kind) { return IoError(Form::Simple, kind, 0, {}); }
IoError IoError::with_message(IoErrorKind kind, std::string message) {
  return IoError(Form::Message, kind, 0, std::move(message));
}
IoError IoError::wrapping(IoErrorKind kind, std::string text) {
  return IoError(Form::Wrapped, kind, 0, std::move(text));
}

std::optional<int> IoError::raw_os_error() const {
  if (form_ == Form::Os) return errnum_;
  return std::nullopt;
}

std::string IoError::standard_text() const {
  switch (form_) {
    case Form::Os: return files::error_text(errnum_);
    case Form::Simple: return std::string(io_error_kind_description(kind_));
    case Form::Message:
    case Form::Wrapped: return text_;
  }
  return text_;
}

std::string plain_io_error(const IoError& error) {
  // The form is tested before the kind: a wrapped NotFound shows its own text, not "it does not
  // exist". A with_message error gets no such exception, so its message gives way to the sentence
  // if its kind has one.
  if (error.is_wrapped()) return error.standard_text();
  if (auto sentence = row_of(error.kind()).sentence; !sentence.empty()) return std::string(sentence);
  std::string text = error.standard_text();
  static constexpr std::string_view kOsError = " (os error ";
  // For EINVAL on Linux, "Invalid argument (os error 22)" is cut to "Invalid argument" and
  // returned as "invalid argument". rfind takes the last match, so an earlier one inside the
  // message stays.
  if (text.ends_with(')')) {
    if (auto at = text.rfind(kOsError); at != std::string::npos) text.erase(at);
  }
  return lower_first(std::move(text));
}

FsOpError FsOpError::from(IoError error) {
  // The kind alone decides, whatever the form, so a wrapped not-found error also ends up here; its
  // number, if any, is dropped.
  if (error.kind() == IoErrorKind::NotFound) return FsOpError(Built{}, NotFound{error.standard_text()});
  return FsOpError(Built{}, std::move(error));
}

std::string FsOpError::to_string() const {
  if (auto* refusal = get_if<AllowListError>()) return refusal->to_string();
  if (is<NotFound>()) return "Resource not found";
  // With two alternatives ruled out above, IoError is what remains; a fourth one in Variant would
  // make std::get throw here unless it got a branch of its own.
  return plain_io_error(std::get<IoError>(value));
}

std::string FsOpError::raw_detail() const {
  if (auto* refusal = get_if<AllowListError>()) return refusal->to_string();
  if (auto* missing = get_if<NotFound>()) return missing->detail;
  return std::get<IoError>(value).standard_text();
}

}  // namespace riruza
