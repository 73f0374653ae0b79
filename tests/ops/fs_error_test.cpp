/*
 * Pins the wording that I/O failures get and the MIME types guessed from file names. An IoError is
 * built from an errno, a kind, a message or a wrapped text; plain_io_error turns it into a short
 * phrase, while standard_text keeps the number. FsOpError::from takes such an error and offers
 * to_string for display and raw_detail for the details. The tests share no state: they run tables
 * of inputs against exact expected texts.
 */
#include "ops/fs_error.hpp"

#include <cerrno>
#include <set>

#include <gtest/gtest.h>

namespace riruza {
namespace {

// Several errno values share a sentence, EPERM with EACCES, ENOSPC with EDQUOT and EBUSY with
// ETXTBSY, so the errno cannot be told back from the text.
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

// An errno without a sentence of its own falls back to the system's text: the " (os error N)" tail
// is cut and the first letter made small, so "Input/output error (os error 5)" becomes
// "input/output error".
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
    // The number must be present in the standard text; otherwise its absence above would not show
    // that plain_io_error removed it.
    EXPECT_TRUE(error.standard_text().ends_with(" (os error " + std::to_string(errnum) + ")"))
        << error.standard_text();
  }
  EXPECT_EQ(IoError::os(EIO).standard_text(), "Input/output error (os error 5)");
}

// The kind decides first: AlreadyExists gives its fixed sentence and drops the message "Something
// Else". With Other the message itself is used, its first letter made small and a number at its
// end cut. A wrapped error passes through unchanged, even with the kind NotFound.
TEST(PlainIoError, KindsMessagesAndWrappedErrors) {
  struct Row {
    IoError error;
    const char* plain;
  };
  // The cut takes one tail, at the very end and with its space: "Bad (os error 7) then (os error
  // 9)" keeps the first number, and "Kept (os error 7) tail" and "Kept(os error 7)" keep theirs.
  // Lower-casing works on a whole UTF-8 character and may lengthen the text: İ is two bytes (C4
  // B0) and becomes three, an i and a combining dot (CC 87). An empty message stays empty.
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

TEST(IoErrorTest, FromErrorCode) {
  auto sys = IoError::from(std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(sys.kind(), IoErrorKind::NotFound);
  EXPECT_EQ(sys.raw_os_error(), ENOENT);
  // A stream error counts in a category of its own, so its value must not be read as an errno: it
  // is wrapped and has no OS number.
  auto other = IoError::from(std::make_error_code(std::io_errc::stream));
  EXPECT_TRUE(other.is_wrapped());
  EXPECT_EQ(other.raw_os_error(), std::nullopt);
}

// "Not found" is recognised from the errno as well as from the bare kind, and both display the
// same text; raw_detail still tells them apart, "(os error 2)" against "entity not found".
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
  // ENOENT is turned into the NotFound alternative, while EEXIST stays an IoError even though
  // plain_io_error has a sentence for it.
  EXPECT_TRUE(FsOpError::from(IoError::os(ENOENT)).is<FsOpError::NotFound>());
  EXPECT_TRUE(FsOpError::from(IoError::os(EEXIST)).is<IoError>());
}

// The whole table: 83 extensions, 68 types, matched whatever the case of the name.
TEST(GuessMimeType, KnownTable) {
  const std::pair<const char*, const char*> rows[] = {
      {"c", "text/x-c"},
      {"h", "text/x-c"},
      {"cpp", "text/x-c++"},
      {"hpp", "text/x-c++"},
      {"cs", "text/x-csharp"},
      {"go", "text/x-go"},
      {"java", "text/x-java"},
      {"py", "text/x-python"},
      {"rs", "text/x-rust"},
      {"rb", "text/ruby"},
      {"js", "text/javascript"},
      {"cjs", "text/javascript"},
      {"mjs", "text/javascript"},
      {"jsx", "text/javascript"},
      {"ts", "text/typescript"},
      {"tsx", "text/typescript"},
      {"sh", "text/x-shellscript"},
      {"zsh", "text/x-shellscript"},
      {"bash", "text/x-shellscript"},
      {"fish", "text/x-shellscript"},
      {"csh", "application/x-csh"},
      {"php", "application/x-httpd-php"},
      {"sql", "text/x-sql"},
      {"graphql", "text/x-graphql"},
      {"proto", "text/x-protobuf"},
      {"md", "text/markdown"},
      {"markdown", "text/markdown"},
      {"txt", "text/plain"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"xhtml", "application/xhtml+xml"},
      {"css", "text/css"},
      {"scss", "text/x-scss"},
      {"less", "text/x-less"},
      {"xml", "text/xml"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"yml", "text/yaml"},
      {"yaml", "text/yaml"},
      {"toml", "text/x-toml"},
      {"ini", "text/x-ini"},
      {"csv", "text/csv"},
      {"ics", "text/calendar"},
      {"pdf", "application/pdf"},
      {"rtf", "application/rtf"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {"odp", "application/vnd.oasis.opendocument.presentation"},
      {"epub", "application/epub+zip"},
      {"azw", "application/vnd.amazon.ebook"},
      {"gz", "application/gzip"},
      {"bz", "application/x-bzip"},
      {"bzip", "application/x-bzip"},
      {"bz2", "application/x-bzip2"},
      {"tar", "application/x-tar"},
      {"zip", "application/zip"},
      {"jar", "application/java-archive"},
      {"bin", "application/octet-stream"},
      {"png", "image/png"},
      {"apng", "image/apng"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"bmp", "image/bmp"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"svg", "image/svg+xml"},
      {"ico", "image/vnd.microsoft.icon"},
      {"mp3", "audio/mpeg"},
      {"aac", "audio/aac"},
      {"weba", "audio/webm"},
      {"mp4", "video/mp4"},
      {"mpeg", "video/mpeg"},
      {"webm", "video/webm"},
      {"avi", "video/x-msvideo"},
  };
  // Sets drop repeats, so an extension entered twice would show as a count below 83, and js, cjs,
  // mjs and jsx add one type between them.
  std::set<std::string> extensions, types;
  for (const auto& [ext, type] : rows) {
    extensions.insert(ext);
    types.insert(type);
    std::string upper = ext;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(guess_mime_type(std::string("file.") + ext), type) << ext;
    // "Some.File.C" must still give text/x-c: the part after the last dot counts, and a capital C
    // does not mean C++.
    EXPECT_EQ(guess_mime_type("Some.File." + upper), type) << upper;
  }
  // A new row raises this count by one, and the next count only if its type is not in the table
  // yet.
  EXPECT_EQ(extensions.size(), 83u);
  EXPECT_EQ(types.size(), 68u);
}

TEST(GuessMimeType, EdgeCases) {
  // The known table looks at what follows the last dot, so ".json" matches, but the general
  // database wants a real path extension: "movie.MKV" is found there and ".mkv" is not. Folders
  // are not split off first, or "a.b/c" would match the known "c". The Kelvin sign literal is
  // broken in two because the D after \xaa would be read as another hex digit.
  const std::pair<const char*, const char*> rows[] = {
      {"report.PDF", "application/pdf"},
      {"archive.tar.gz", "application/gzip"},
      {"Photo.JPEG", "image/jpeg"},
      {"c", "text/x-c"},                                      // no dot: the whole name
      {"json", "application/json"},
      {"Makefile", "application/octet-stream"},
      {".json", "application/json"},                          // after the last dot
      {".bashrc", "application/octet-stream"},
      {".mkv", "application/octet-stream"},                   // a dot file has no path extension
      {"name.", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"notes.MAR\xe2\x84\xaa" "DOWN", "text/markdown"},       // Kelvin sign lower-cases to k
      {"x.\xc3\x9f", "application/octet-stream"},
      {"site.webmanifest", "application/manifest+json"},      // 9+ characters: the general database
      {"x.abcdefghi", "application/octet-stream"},
      {"movie.MKV", "video/x-matroska"},
      {"clip.mov", "video/quicktime"},
      {"x.\xff", "application/octet-stream"},
      {"a.b/c", "application/octet-stream"},
      {"dir.d/file.wav", "audio/wav"},
  };
  for (const auto& [name, type] : rows) {
    EXPECT_EQ(guess_mime_type(name), type) << name;
  }
}

}  // namespace
}  // namespace riruza
