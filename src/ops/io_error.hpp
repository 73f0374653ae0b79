#pragma once
// Failures of file operations and their plain-language sentences.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "access/allowlist.hpp"

namespace riruza {

// The category of an input/output failure; the first sixteen have a sentence of their own.
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  StaleNetworkFileHandle,
  TimedOut,
  StorageFull,
  QuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  CrossesDevices,
  InvalidFilename,
  ConnectionRefused,
  ConnectionReset,
  BrokenPipe,
  WouldBlock,
  InvalidInput,
  InvalidData,
  Interrupted,
  OutOfMemory,
  FilesystemLoop,
  UnexpectedEof,
  Unsupported,
  Other,
  Uncategorized,
};

IoErrorKind io_error_kind_for(int errnum);
// The description of a kind, used as the text of an error that is nothing but its kind.
std::string_view io_error_kind_description(IoErrorKind kind);

// One input/output failure: a system error number, a kind alone, a kind with a fixed message, or
// a kind wrapping an error of a library or of the agent itself that has its own text.
class IoError {
 public:
  static IoError os(int errnum);
  static IoError last_os_error();  // from errno
  // System and generic codes become os(); others wrap their message.
  static IoError from(const std::error_code& ec);
  static IoError simple(IoErrorKind kind);
  static IoError with_message(IoErrorKind kind, std::string message);
  static IoError wrapping(IoErrorKind kind, std::string text);

  IoErrorKind kind() const { return kind_; }
  std::optional<int> raw_os_error() const;
  bool is_wrapped() const { return form_ == Form::Wrapped; }
  // The system's message (C locale) + " (os error N)", the kind's description, the fixed message,
  // or the wrapped error's text.
  std::string standard_text() const;
  bool operator==(const IoError&) const = default;

 private:
  enum class Form : std::uint8_t { Os, Simple, Message, Wrapped };
  IoError(Form form, IoErrorKind kind, int errnum, std::string text)
      : form_(form), kind_(kind), errnum_(errnum), text_(std::move(text)) {}
  Form form_;
  IoErrorKind kind_;
  int errnum_;
  std::string text_;
};

// The sentence for the hub or the user: "permission denied", "the disk is read-only", ... or, for
// kinds without one, the standard text without its " (os error N)" ending and with a small first
// letter. A wrapped error gives its own text unchanged.
std::string plain_io_error(const IoError& error);

// The failure of one file operation: a refusal of the grant table, a missing file, or another
// input/output failure.
struct FsOpError {
  // Holds the standard text of the error that reported the missing file.
  struct NotFound {
    std::string detail;
    bool operator==(const NotFound&) const = default;
  };
  using Variant = std::variant<AllowListError, NotFound, IoError>;
  Variant value;

  FsOpError(AllowListError refusal) : value(std::move(refusal)) {}
  // A not-found error becomes NotFound (keeping only its text); every other one stays as it is.
  static FsOpError from(IoError error);

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  // The sentence for the hub: the refusal's text, "Resource not found", or plain_io_error.
  std::string to_string() const;
  // The technical text, only for the log: the refusal's text, the not-found text, or the I/O
  // error's standard text with its " (os error N)".
  std::string raw_detail() const;
  bool operator==(const FsOpError&) const = default;

 private:
  struct Built {};
  FsOpError(Built, Variant v) : value(std::move(v)) {}
};

}  // namespace riruza
