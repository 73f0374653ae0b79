/*
 * Checks how I/O failures are turned into short text for people. An IoError comes from an error
 * number, a bare kind, a kind with a message, a wrapped error or a std::error_code, and
 * plain_io_error picks the wording. FsOpError sits on top and offers two texts, one to display and
 * one with the raw detail. The expected system texts follow the C library's English wording on
 * Linux.
 */
#include "ops/io_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace riruza {
namespace {

// These numbers have a fixed sentence that replaces the system's text. Several share one, such as
// EPERM and EACCES, so the number cannot be told from the sentence.
TEST(PlainIoError, SystemErrorsWithASentence) {
  const std::pair<int, const char*> rows[] = {
      {ENOENT, "it does not exist"},
      {EPERM, "permission denied"},
      {EACCES, "permission denied"},
      {EEXIST, "something already exists at that path"},
      {ENOTDIR, "part of the path is a file, not a folder"},
      {EISDIR, "it is a folder, not a file"},
      {ENOTEMPTY, "the folder is not empty"},
      {EROFS, "the disk is read-only"},
      {ESTALE, "the network file is no longer available"},
      {ETIMEDOUT, "the operation timed out"},
      {ENOSPC, "there is not enough disk space"},
      {EDQUOT, "there is not enough disk space"},
      {EFBIG, "the file is too large"},
      {EBUSY, "the file is in use"},
      {ETXTBSY, "the file is in use"},
      {EXDEV, "it cannot be moved to a different disk"},
      {ENAMETOOLONG, "the name is not valid"},
  };
  for (const auto& [errnum, sentence] : rows) {
    EXPECT_EQ(plain_io_error(IoError::os(errnum)), sentence) << errnum;
  }
}

// Without a fixed sentence the system's text is reused: "Input/output error (os error 5)" loses
// its suffix and its first capital and becomes "input/output error".
TEST(PlainIoError, OtherSystemErrorsLoseTheirNumberAndCapital) {
  const std::pair<int, const char*> rows[] = {
      {EIO, "input/output error"},
      {EMFILE, "too many open files"},
      {ECONNREFUSED, "connection refused"},
      {EPIPE, "broken pipe"},
      {EINVAL, "invalid argument"},
      {ELOOP, "too many levels of symbolic links"},
  };
  for (const auto& [errnum, plain] : rows) {
    auto error = IoError::os(errnum);
    EXPECT_EQ(plain_io_error(error), plain) << errnum;
    // The standard text must keep the number, as the plain text no longer has it.
    EXPECT_TRUE(error.standard_text().ends_with(" (os error " + std::to_string(errnum) + ")"))
        << error.standard_text();
  }
  EXPECT_EQ(IoError::os(EIO).standard_text(), "Input/output error (os error 5)");
}

// A kind with its own sentence wins over the message, so "Something Else" is not shown. Otherwise
// the message is cleaned: only a suffix at the very end, with a space before it, is cut, so of two
// "(os error N)" parts just the last goes. Wrapped errors pass through untouched, capital and
// suffix included, even when their kind has a sentence. Lower-casing works on characters, not
// bytes, and may make the text longer.
TEST(PlainIoError, KindsMessagesAndWrappedErrors) {
  struct Row {
    IoError error;
    const char* plain;
  };
  const Row rows[] = {
      {IoError::simple(IoErrorKind::NotFound), "it does not exist"},
      {IoError::simple(IoErrorKind::InvalidData), "invalid data"},
      {IoError::with_message(IoErrorKind::AlreadyExists, "Something Else"), "something already exists at that path"},
      {IoError::with_message(IoErrorKind::Other, "Weird (thing)"), "weird (thing)"},
      {IoError::with_message(IoErrorKind::Other, "Bad (os error 7) then (os error 9)"), "bad (os error 7) then"},
      {IoError::with_message(IoErrorKind::Other, "Kept (os error 7) tail"), "kept (os error 7) tail"},
      {IoError::with_message(IoErrorKind::Other, "Kept(os error 7)"), "kept(os error 7)"},
      {IoError::with_message(IoErrorKind::Other, "\xc3\x84rger"), "\xc3\xa4rger"},      // Ä
      {IoError::with_message(IoErrorKind::Other, "\xc4\xb0stanbul"), "i\xcc\x87stanbul"},  // İ: two characters
      {IoError::with_message(IoErrorKind::Other, "\xce\xa3igma"), "\xcf\x83igma"},       // Σ
      {IoError::with_message(IoErrorKind::Other, ""), ""},
      {IoError::wrapping(IoErrorKind::NotFound, "Invalid Symbol 42, offset 3."), "Invalid Symbol 42, offset 3."},
      {IoError::wrapping(IoErrorKind::Other, "Job Failed (os error 5)"), "Job Failed (os error 5)"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(plain_io_error(row.error), row.plain) << row.error.standard_text();
  }
}

// Only a system code carries an errno. The stream error has the value 1 in its own category, and
// reading that as errno 1 would wrongly give EPERM, so it is wrapped and has no raw number.
TEST(IoErrorTest, FromErrorCode) {
  auto sys = IoError::from(std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(sys.kind(), IoErrorKind::NotFound);
  EXPECT_EQ(sys.raw_os_error(), ENOENT);
  auto other = IoError::from(std::make_error_code(std::io_errc::stream));
  EXPECT_TRUE(other.is_wrapped());
  EXPECT_EQ(other.raw_os_error(), std::nullopt);
}

// Not-found errors show one common text however they arose, and the raw detail still tells ENOENT
// from the bare kind. Other I/O errors display their plain form. For wrapped errors and the
// path-escape error both texts are the same.
TEST(FsOpErrorTest, DisplayAndRawDetail) {
  struct Row {
    FsOpError error;
    std::string display;
    std::string raw;
  };
  const Row rows[] = {
      {FsOpError::from(IoError::os(ENOENT)), "Resource not found", "No such file or directory (os error 2)"},
      {FsOpError::from(IoError::simple(IoErrorKind::NotFound)), "Resource not found", "entity not found"},
      {FsOpError::from(IoError::os(EACCES)), "permission denied", "Permission denied (os error 13)"},
      {FsOpError::from(IoError::os(EIO)), "input/output error", "Input/output error (os error 5)"},
      {FsOpError::from(IoError::wrapping(IoErrorKind::InvalidData, "Invalid byte 61, offset 3.")),
       "Invalid byte 61, offset 3.", "Invalid byte 61, offset 3."},
      {FsOpError(AllowListError::PathEscapesRoot{"../x", "/srv/r"}), "Path '../x' escapes datasource root '/srv/r'",
       "Path '../x' escapes datasource root '/srv/r'"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.to_string(), row.display);
    EXPECT_EQ(row.error.raw_detail(), row.raw);
  }
  // ENOENT turns into the separate NotFound case, while EEXIST stays an IoError although it too
  // has a fixed sentence. Callers that test with is<> depend on this split.
  EXPECT_TRUE(FsOpError::from(IoError::os(ENOENT)).is<FsOpError::NotFound>());
  EXPECT_TRUE(FsOpError::from(IoError::os(EEXIST)).is<IoError>());
}

}  // namespace
}  // namespace riruza
