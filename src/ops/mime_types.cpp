/*
 * Picks a MIME type from a file's name alone, without opening the file. mime_type_for asks two
 * tables in turn and falls back to "application/octet-stream". The two lookups cut the extension
 * differently: the first takes whatever follows the last "." of the full text, the second reads
 * the name as a path and leaves out names whose one dot comes first. Both scan from the top, so
 * the first matching row wins.
 */
#include "ops/mime_types.hpp"

#include <optional>
#include <string>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace riruza {

namespace {

// Both tables are filled from string literals, so the views in a row, and the type handed to
// callers, stay valid for the whole run. Extensions are written without the dot and, in the first
// table, must be lower case, or no lowered name could equal them.
struct MimeRow {
  std::string_view extension;
  std::string_view type;
};

// Matched exactly against the lower-cased text after the name's last ".".
constexpr MimeRow kKnownTypes[] = {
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

// Catches a row lost or added by accident: the number has to be changed along with the table.
static_assert(std::size(kKnownTypes) == 83);

// The general MIME-by-extension database behind the table above, matched ignoring ASCII case.
constexpr MimeRow kGeneralTypes[] = {
    {"3g2", "video/3gpp2"},
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aif", "audio/aiff"},
    {"aiff", "audio/aiff"},
    {"apk", "application/vnd.android.package-archive"},
    {"appcache", "text/cache-manifest"},
    {"asm", "text/x-asm"},
    {"atom", "application/atom+xml"},
    {"cer", "application/pkix-cert"},
    {"conf", "text/plain"},
    {"crt", "application/x-x509-ca-cert"},
    {"deb", "application/vnd.debian.binary-package"},
    {"diff", "text/x-diff"},
    {"dmg", "application/x-apple-diskimage"},
    {"eml", "message/rfc822"},
    {"eot", "application/vnd.ms-fontobject"},
    {"exe", "application/x-msdownload"},
    {"flac", "audio/flac"},
    {"flv", "video/x-flv"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"iso", "application/x-iso9660-image"},
    {"jpe", "image/jpeg"},
    {"jsonl", "application/jsonl"},
    {"log", "text/plain"},
    {"lua", "text/x-lua"},
    {"m3u", "audio/x-mpegurl"},
    {"m3u8", "application/vnd.apple.mpegurl"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/x-m4v"},
    {"manifest", "text/cache-manifest"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp2", "audio/mpeg"},
    {"mpg", "video/mpeg"},
    {"msi", "application/x-msdownload"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/opus"},
    {"otf", "font/otf"},
    {"p12", "application/x-pkcs12"},
    {"patch", "text/x-diff"},
    {"pem", "application/x-pem-file"},
    {"pl", "text/x-perl"},
    {"ps", "application/postscript"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"qt", "video/quicktime"},
    {"rar", "application/vnd.rar"},
    {"rpm", "application/x-rpm"},
    {"rss", "application/rss+xml"},
    {"s", "text/x-asm"},
    {"sass", "text/x-sass"},
    {"svgz", "image/svg+xml"},
    {"swift", "text/x-swift"},
    {"tex", "application/x-tex"},
    {"text", "text/plain"},
    {"tgz", "application/gzip"},
    {"tsv", "text/tab-separated-values"},
    {"ttf", "font/ttf"},
    {"vcf", "text/vcard"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webmanifest", "application/manifest+json"},
    {"wma", "audio/x-ms-wma"},
    {"wmv", "video/x-ms-wmv"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xz", "application/x-xz"},
    {"zst", "application/zstd"},
};

// The extension of the name read as a path: after the last "." of its last component, where a
// component that only begins with "." (or is "." or "..") has none.
std::optional<std::string_view> path_extension(std::string_view name) {
  // Trailing slashes and "/." are peeled off in turns, since removing one can expose the other:
  // "a/b.log/./" shrinks to "a/b.log/.", then "a/b.log/" and at last "a/b.log".
  while (true) {
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    // Just the "." goes here; the slash before it is left to the inner loop on the next round,
    // whose size test keeps a lone "/" standing.
    if (name.size() > 1 && name.ends_with("/.")) {
      name.remove_suffix(1);
      continue;
    }
    break;
  }
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  // For "/" nothing follows the slash, so the name is empty by now and has no extension.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  // A dot at position 0 starts a hidden name, so ".log" has no extension, while "x.log" gives
  // "log" and "a.tar.xz" gives "xz". For "a." the result is present but empty, and no row equals
  // it.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

std::string_view mime_type_for(std::string_view name) {
  auto dot = name.rfind('.');
  // With no dot the full name is looked up, so a file called "json" gets "application/json". A
  // leading dot isn't special here either: ".json" gets that type as well, whereas ".log", listed
  // in just the second table, ends at the default.
  std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  // Rows are compared byte for byte below, so lowering has to come first: "A.PNG" is looked up as
  // "png".
  const std::string lowered = utf8::to_lower(last);
  for (const auto& row : kKnownTypes) {
    if (row.extension == lowered) return row.type;
  }
  // Reached when the first table has no match, which can be due to a trailing slash: "a.log/"
  // gives "log/" above but "log" here, hence "text/plain". An extension that isn't valid UTF-8
  // skips this table.
  if (auto ext = path_extension(name); ext && utf8::is_valid(*ext)) {
    for (const auto& row : kGeneralTypes) {
      if (text::iequals_ascii(row.extension, *ext)) return row.type;
    }
  }
  return "application/octet-stream";
}

// Gives the same answer as an owned string, for callers that need one instead of a view.
std::string guess_mime_type(std::string_view name) { return std::string(mime_type_for(name)); }

}  // namespace riruza
