/*
 * Checks the guess of a MIME type from a file name alone; no file is opened. The first test runs
 * each known extension in lower and upper case, and the second covers names where finding the
 * extension is the hard part. The edge cases show the order of lookup: the known table first, then
 * a general database, and application/octet-stream when neither has an answer.
 */
#include "ops/mime_types.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace riruza {
namespace {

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
  // Sets drop repeats, so the counts at the end fail if a row is lost or an extension is listed
  // twice. Types are fewer than extensions because some share one, as "c" and "h" do.
  std::set<std::string> extensions, types;
  for (const auto& [ext, type] : rows) {
    extensions.insert(ext);
    types.insert(type);
    std::string upper = ext;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(guess_mime_type(std::string("file.") + ext), type) << ext;
    // The extra dot in the name checks that only the text after the last one counts:
    // "Some.File.PDF" is looked up as "pdf".
    EXPECT_EQ(guess_mime_type("Some.File." + upper), type) << upper;
  }
  // Both numbers describe the rows above. A new extension in the code goes unnoticed here until a
  // row is added and the counts are raised.
  EXPECT_EQ(extensions.size(), 83u);
  EXPECT_EQ(types.size(), 68u);
}

// The two lookups take the extension differently. The known table uses the text after the last
// dot, or the whole name if there is none, so "c" and ".json" are found. The general database
// wants a real path extension: "movie.MKV" has one and ".mkv" does not. In "a.b/c" the text after
// the last dot is "b/c", which is in neither, so the result is not the type for "c".
TEST(GuessMimeType, EdgeCases) {
  // The Kelvin sign row is split into two literals because the "D" of "DOWN" is a hex digit and
  // would be read as part of the escape before it. That row also shows that lower-casing covers
  // more than ASCII. The lone byte 0xff is not valid UTF-8 and must give the fallback type.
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
    // The name is printed on failure because many rows expect the same fallback type, and the type
    // alone would not tell which one broke.
    EXPECT_EQ(guess_mime_type(name), type) << name;
  }
}

}  // namespace
}  // namespace riruza
