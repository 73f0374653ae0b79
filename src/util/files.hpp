#pragma once
// Whole-file reads and writes for the agent's small configuration files, and the replacing write
// that file writes share.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "util/result.hpp"

namespace riruza::files {

enum class FileErrc {
  // Something other than a regular file (a FIFO, a socket, a device) where a file's bytes are read
  // or written: opening it could wait forever, and replacing it would destroy what it is.
  not_regular_file = 1,
};

const std::error_category& file_category();
std::error_code make_error_code(FileErrc e);

}  // namespace riruza::files

template <>
struct std::is_error_code_enum<riruza::files::FileErrc> : std::true_type {};

namespace riruza::files {

// The system's text for an error, in the C locale (the window's toolkit changes the process locale).
std::string error_text(int errnum);
std::string error_text(const std::error_code& ec);

// Reads the whole regular file; a failure gives the system's error text (with "(os error N)").
Result<std::string, std::string> read_all(const std::filesystem::path& path);

// Before a settings file at `path` is replaced: when it holds bytes that `loads` refuses, they are
// copied to a new file "<path>.unreadable-<UTC time>" beside it (with its permission bits, flushed
// to disk), so that the save loses nothing a person could still mend by hand. The copy's path; none
// when the file loads, is missing or cannot be read at all. A copy that cannot be made is a failure.
Result<std::optional<std::filesystem::path>, std::string> keep_if_unloadable(
    const std::filesystem::path& path, const std::function<bool(std::string_view bytes)>& loads);

// Creates the parent folder with its ancestors when the path has a non-empty one.
Status<std::string> create_parent_dirs(const std::filesystem::path& path);

// For a descriptor opened with O_NONBLOCK, so that a FIFO never waits for its other end: success
// for a regular file, which gets blocking I/O back; EISDIR for a folder; otherwise
// FileErrc::not_regular_file.
Status<std::error_code> require_regular(int fd);

// Replaces the file with the bytes (see replace_at), following links to the file they name, as
// open(2) would, even where that file does not exist yet. A new file gets `mode` before the umask.
Status<std::string> write_all(const std::filesystem::path& path, std::string_view bytes, int mode = 0666);

// Gives the entry `name` of the folder `dirfd` (which may be an O_PATH descriptor) the bytes, and
// leaves it the same file to everyone who uses it.
// Where a new file can take the old one's place unnoticed (one link; owner, group, permission bits
// and extended attributes, ACLs among them, all given to it), the bytes go to a new file
// ".<name>.<random>.tmp" beside it, which is flushed to disk and renamed over `name`: `name` is
// never seen partly written, and a failure (a full disk) removes the new file and leaves `name` as
// it was. Otherwise (more links, another user's file, attributes that cannot be copied, a folder
// that refuses new files, a rename refused because something is mounted on the file or the folder
// is sticky) the file is truncated and written in place, as the only write that keeps it what it
// is; a failure then may leave it short. A new file is created the first way with `mode` before the
// umask, as open(2) gives it.
// Temporaries of `name` that a killed write left, untouched for a minute, are removed first.
// `name` must not be a link (the caller resolves links first): one found there is ELOOP. A folder
// is EISDIR; anything else that is not a regular file is FileErrc::not_regular_file, untouched; a
// file the process may not write is refused with the system's error.
Status<std::error_code> replace_at(int dirfd, const std::string& name, std::string_view bytes, mode_t mode);

// Creates or truncates `name` in `dirfd` and writes the bytes in place; `name` is not followed
// when it is a link. Only a regular file is written; the open never waits (O_NONBLOCK).
Status<std::error_code> overwrite_at(int dirfd, const std::string& name, std::string_view bytes, mode_t mode);

}  // namespace riruza::files
