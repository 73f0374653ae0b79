/*
 * Turns file system errors into sentences for people and detail for logs, and picks a MIME type
 * from a file name. An errno is mapped to a kind, the kind indexes a table of texts, and
 * plain_io_error falls back to the error's standard text where the table has no sentence.
 * FsOpError sits on top and treats refusals and missing files separately. The MIME lookup is
 * independent of this: it searches two constant tables in turn, each with its own way of finding
 * the extension and comparing it.
 */
#include "ops/fs_error.hpp"

#include <array>
#include <cerrno>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <utility>

#include "util/files.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace riruza {

namespace {

// ---- error kinds ----

struct KindRow {
  IoErrorKind kind;
  // The standard text of an error that was built from a kind alone.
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

// Checks at compile time that each row sits at the index of its kind, because row_of indexes
// without a bounds check. The size test relies on Uncategorized being the last enumerator: a kind
// added after it would pass this check and index past the table, so new kinds go before it, with a
// row at the same position.
constexpr bool rows_follow_the_kinds() {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (static_cast<std::size_t>(kKinds[i].kind) != i) return false;
  }
  return kKinds.size() == static_cast<std::size_t>(IoErrorKind::Uncategorized) + 1;
}
static_assert(rows_follow_the_kinds());

// The reference is to a constant table, so views taken from the row stay valid for the whole run.
const KindRow& row_of(IoErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// ---- lower case ----

char32_t decode(std::string_view s, std::size_t len) {
  // `len` must be the true length of the sequence, 1 to 4, with all its bytes present in `s`;
  // nothing is checked here.
  auto b = static_cast<unsigned char>(s[0]);
  if (len == 1) return b;
  // The shift leaves just the payload bits of the lead byte: for length 2 the mask is 0x1F, for 3
  // it is 0x0F, for 4 it is 0x07. The bytes C3 A9 give 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  char32_t c = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  return c;
}

// The inverse of decode: the size of the value picks one to four bytes, so 0xE9 becomes 0xC0 |
// 0x03 = C3 and 0x80 | 0x29 = A9. Surrogates and values past U+10FFFF are not tested for, so the
// caller has to pass a real character.
std::string encode(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The Unicode lower-case form of one character; the process locale is not used, since the window's
// toolkit may change it.
std::string lower_char(char32_t c) {
  if (c == 0x0130) return "i\xcc\x87";  // capital I with dot: the one character whose lower case is two
  // Created once, on the first call that gets here, and kept for the rest of the run. newlocale
  // gives a null locale when "C.UTF-8" is not installed, which the next test handles.
  static locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // ASCII never needs the locale. Without one, characters beyond ASCII come back unchanged, so the
  // text loses a case change but stays intact.
  if (c < 0x80 || !utf8_locale) {
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    return encode(c);
  }
  // towlower_l maps one character to exactly one, which is why U+0130 is dealt with separately
  // above; a character without a lower-case form comes back as it is.
  return encode(static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale)));
}

std::string lower_first(std::string text) {
  if (text.empty()) return text;
  std::size_t len = utf8::sequence_length(text, 0);
  // Length 0 means no usable sequence at the start, so the text is returned untouched rather than
  // decoded from bad bytes.
  if (len == 0) return text;
  // The string is rebuilt, not overwritten in place, since the lower-case form may differ in byte
  // length: U+0130 takes two bytes and its lower case three.
  return lower_char(decode(text, len)) + text.substr(len);
}

// ---- MIME types ----

struct MimeRow {
  // Without the dot, and in lower case for the first table: mime_type_for compares it there with
  // text already lowered, so a capital letter in a row would never match.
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

// Catches a row lost or added by accident; a deliberate change to the table has to change this
// count too.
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

// The text as the table sees it after Unicode lower-casing, or none when it cannot match: apart from
// ASCII letters only the Kelvin sign (U+212A) lower-cases into ASCII ("k").
std::optional<std::string> lower_for_table(std::string_view text) {
  std::string out;
  // The result is never longer than the input: ASCII maps byte for byte, and the Kelvin sign
  // shrinks from three bytes to one.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
      ++i;
    } else if (text.substr(i, 3) == "\xe2\x84\xaa") {
      out += 'k';
      i += 3;
    } else {
      // Any other non-ASCII byte, malformed UTF-8 included, rules out a match with the ASCII rows,
      // so the caller can skip the first table.
      return std::nullopt;
    }
  }
  return out;
}

// The extension of the name read as a path: after the last "." of its last component, where a
// component that only begins with "." (or is "." or "..") has none.
std::optional<std::string_view> path_extension(std::string_view name) {
  // Trailing slashes and "/." are peeled off in turn until neither is left: "a.txt/./" becomes
  // "a.txt/.", then "a.txt/", then "a.txt". The size tests keep a lone "/" from being emptied.
  while (true) {
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    if (name.size() > 1 && name.ends_with("/.")) {
      name.remove_suffix(1);
      continue;
    }
    break;
  }
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  // The name is empty here when the path was only the root, such as "/" or "/.".
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  // A dot at index 0 marks a hidden file, not an extension: ".bashrc" has none, while ".a.gz" has
  // "gz".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // A name that ends in a dot yields an empty extension, which is present but equals no row.
  return name.substr(dot + 1);
}

}  // namespace

// InvalidData, UnexpectedEof and Other have no errno here; an error gets them only when it is
// built with that kind.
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
    // EWOULDBLOCK has the same value on Linux, so a case of its own would be a duplicate label and
    // not compile.
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case ELOOP: return IoErrorKind::FilesystemLoop;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    // The kind has no sentence in the table, so plain_io_error shows the system's own text for
    // such a number.
    default: return IoErrorKind::Uncategorized;
  }
}

std::string_view io_error_kind_description(IoErrorKind kind) { return row_of(kind).description; }

IoError IoError::os(int errnum) { return IoError(Form::Os, io_error_kind_for(errnum), errnum, {}); }
// Has to come straight after the failed call, since any library call in between may overwrite
// errno.
IoError IoError::last_os_error() { return os(errno); }
IoError IoError::from(const std::error_code& ec) {
  // On POSIX systems both categories carry errno values, so the number can be kept and mapped to a
  // kind. Values of other categories mean something else, and for those only the message survives.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) return os(ec.value());
  return wrapping(IoErrorKind::Other, ec.message());
}
IoError IoError::simple(IoErrorKind kind) { return IoError(Form::Simple, kind, 0, {}); }
// The message serves as detail: where the kind has a sentence, plain_io_error shows that instead,
// so a NotFound error reads "it does not exist" whatever the message says.
IoError IoError::with_message(IoErrorKind kind, std::string message) {
  return IoError(Form::Message, kind, 0, std::move(message));
}
IoError IoError::wrapping(IoErrorKind kind, std::string text) {
  return IoError(Form::Wrapped, kind, 0, std::move(text));
}

// The other forms store 0 as their number, which must not be taken for an errno; they answer with
// none.
std::optional<int> IoError::raw_os_error() const {
  if (form_ == Form::Os) return errnum_;
  return std::nullopt;
}

std::string IoError::standard_text() const {
  switch (form_) {
    // Only the number is stored, and the system's text is fetched on each call.
    case Form::Os: return files::error_text(errnum_);
    case Form::Simple: return std::string(io_error_kind_description(kind_));
    case Form::Message:
    case Form::Wrapped: return text_;
  }
  return text_;
}

std::string plain_io_error(const IoError& error) {
  // Comes before the table lookup, because the sentence of the kind would otherwise hide the
  // wrapped text.
  if (error.is_wrapped()) return error.standard_text();
  if (auto sentence = row_of(error.kind()).sentence; !sentence.empty()) return std::string(sentence);
  std::string text = error.standard_text();
  static constexpr std::string_view kOsError = " (os error ";
  // Drops a closing error number, which means little to a reader: "Connection refused (os error
  // 111)" ends as "connection refused". Text that goes on after the number does not end in ")" and
  // stays whole.
  if (text.ends_with(')')) {
    if (auto at = text.rfind(kOsError); at != std::string::npos) text.erase(at);
  }
  return lower_first(std::move(text));
}

FsOpError FsOpError::from(IoError error) {
  // A missing file becomes an alternative of its own. Its standard text is saved here because
  // to_string shows a fixed sentence, and raw_detail would have nothing else to log.
  if (error.kind() == IoErrorKind::NotFound) return FsOpError(Built{}, NotFound{error.standard_text()});
  return FsOpError(Built{}, std::move(error));
}

std::string FsOpError::to_string() const {
  if (auto* refusal = get_if<AllowListError>()) return refusal->to_string();
  if (is<NotFound>()) return "Resource not found";
  // Whatever is left is taken to be an IoError; std::get throws std::bad_variant_access for
  // anything else, so a new alternative needs its own test here and in raw_detail.
  return plain_io_error(std::get<IoError>(value));
}

std::string FsOpError::raw_detail() const {
  if (auto* refusal = get_if<AllowListError>()) return refusal->to_string();
  // Gives back the text saved by from, which to_string leaves out.
  if (auto* missing = get_if<NotFound>()) return missing->detail;
  return std::get<IoError>(value).standard_text();
}

// The returned view points into constant tables or a literal, never into `name`, so it may outlive
// the argument. An extension listed in both tables would get its type from the first.
std::string_view mime_type_for(std::string_view name) {
  auto dot = name.rfind('.');
  // A name without a dot is looked up whole, so a file called just "md" is text/markdown. A
  // leading dot is no obstacle either: ".json" gives application/json.
  std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (auto lowered = lower_for_table(last)) {
    for (const auto& row : kKnownTypes) {
      if (row.extension == *lowered) return row.type;
    }
  }
  // This pass follows path rules, so it differs from the first: "photo.heic/" still gives
  // image/heic, whereas ".log" has no extension and falls through to the default.
  if (auto ext = path_extension(name); ext && utf8::is_valid(*ext)) {
    for (const auto& row : kGeneralTypes) {
      if (text::iequals_ascii(row.extension, *ext)) return row.type;
    }
  }
  return "application/octet-stream";
}

// An owned copy, for callers that need a std::string.
std::string guess_mime_type(std::string_view name) { return std::string(mime_type_for(name)); }

}  // namespace riruza
