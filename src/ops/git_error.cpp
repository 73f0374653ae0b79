/*
 * Turns a GitOpError into two texts: a short sentence for the hub and a detailed line for the log.
 * Both branch on which alternative the variant holds. A library error is told by its own message,
 * to which the log line adds the names and numbers of its class and code, looked up in the two
 * tables here; a system error is left to the IoError helpers.
 */
#include "ops/git_error.hpp"

#include <git2.h>

#include <array>
#include <string_view>

namespace riruza {

namespace {

// The class number is the position in kNames, so the entries must keep the order of libgit2's
// git_error_t, without gaps: 10 gives GIT_ERROR_INDEX and 35, the last, GIT_ERROR_INTERNAL. A
// negative number, or 36 and above, gives GIT_ERROR_UNKNOWN.
std::string_view class_name(int klass) {
  static constexpr std::array<std::string_view, 36> kNames = {
      "GIT_ERROR_NONE",     "GIT_ERROR_NOMEMORY",   "GIT_ERROR_OS",         "GIT_ERROR_INVALID",
      "GIT_ERROR_REFERENCE", "GIT_ERROR_ZLIB",      "GIT_ERROR_REPOSITORY", "GIT_ERROR_CONFIG",
      "GIT_ERROR_REGEX",    "GIT_ERROR_ODB",        "GIT_ERROR_INDEX",      "GIT_ERROR_OBJECT",
      "GIT_ERROR_NET",      "GIT_ERROR_TAG",        "GIT_ERROR_TREE",       "GIT_ERROR_INDEXER",
      "GIT_ERROR_SSL",      "GIT_ERROR_SUBMODULE",  "GIT_ERROR_THREAD",     "GIT_ERROR_STASH",
      "GIT_ERROR_CHECKOUT", "GIT_ERROR_FETCHHEAD",  "GIT_ERROR_MERGE",      "GIT_ERROR_SSH",
      "GIT_ERROR_FILTER",   "GIT_ERROR_REVERT",     "GIT_ERROR_CALLBACK",   "GIT_ERROR_CHERRYPICK",
      "GIT_ERROR_DESCRIBE", "GIT_ERROR_REBASE",     "GIT_ERROR_FILESYSTEM", "GIT_ERROR_PATCH",
      "GIT_ERROR_WORKTREE", "GIT_ERROR_SHA",        "GIT_ERROR_HTTP",       "GIT_ERROR_INTERNAL",
  };
  if (klass < 0 || static_cast<std::size_t>(klass) >= kNames.size()) return "GIT_ERROR_UNKNOWN";
  return kNames[static_cast<std::size_t>(klass)];
}

// A switch rather than a table, because libgit2's error codes are negative and have gaps between
// them.
std::string_view code_name(int code) {
  switch (code) {
    case GIT_OK: return "GIT_OK";
    case GIT_ERROR: return "GIT_ERROR";
    case GIT_ENOTFOUND: return "GIT_ENOTFOUND";
    case GIT_EEXISTS: return "GIT_EEXISTS";
    case GIT_EAMBIGUOUS: return "GIT_EAMBIGUOUS";
    case GIT_EBUFS: return "GIT_EBUFS";
    case GIT_EUSER: return "GIT_EUSER";
    case GIT_EBAREREPO: return "GIT_EBAREREPO";
    case GIT_EUNBORNBRANCH: return "GIT_EUNBORNBRANCH";
    case GIT_EUNMERGED: return "GIT_EUNMERGED";
    case GIT_ENONFASTFORWARD: return "GIT_ENONFASTFORWARD";
    case GIT_EINVALIDSPEC: return "GIT_EINVALIDSPEC";
    case GIT_ECONFLICT: return "GIT_ECONFLICT";
    case GIT_ELOCKED: return "GIT_ELOCKED";
    case GIT_EMODIFIED: return "GIT_EMODIFIED";
    case GIT_EAUTH: return "GIT_EAUTH";
    case GIT_ECERTIFICATE: return "GIT_ECERTIFICATE";
    case GIT_EAPPLIED: return "GIT_EAPPLIED";
    case GIT_EPEEL: return "GIT_EPEEL";
    case GIT_EEOF: return "GIT_EEOF";
    case GIT_EINVALID: return "GIT_EINVALID";
    case GIT_EUNCOMMITTED: return "GIT_EUNCOMMITTED";
    case GIT_EDIRECTORY: return "GIT_EDIRECTORY";
    case GIT_EMERGECONFLICT: return "GIT_EMERGECONFLICT";
    case GIT_PASSTHROUGH: return "GIT_PASSTHROUGH";
    case GIT_ITEROVER: return "GIT_ITEROVER";
    case GIT_RETRY: return "GIT_RETRY";
    case GIT_EMISMATCH: return "GIT_EMISMATCH";
    case GIT_EINDEXDIRTY: return "GIT_EINDEXDIRTY";
    case GIT_EAPPLYFAIL: return "GIT_EAPPLYFAIL";
    case GIT_EOWNER: return "GIT_EOWNER";
    default: return "GIT_EUNKNOWN";
  }
}

}  // namespace

std::string GitOpError::to_string() const {
  if (const auto* git = std::get_if<Git>(&value)) return git->message;
  return plain_io_error(std::get<Io>(value).error);
}

// For a locked index the text ends in "; class=GIT_ERROR_INDEX (10); code=GIT_ELOCKED (-14)". The
// numbers stay beside the names so that a value the tables don't know can still be identified.
std::string GitOpError::raw_detail() const {
  if (const auto* git = std::get_if<Git>(&value)) {
    std::string out = git->message;
    out += "; class=";
    out += class_name(git->klass);
    out += " (" + std::to_string(git->klass) + "); code=";
    out += code_name(git->code);
    out += " (" + std::to_string(git->code) + ")";
    return out;
  }
  // With Git ruled out above, the variant holds Io, so this get finds its alternative.
  return std::get<Io>(value).error.standard_text();
}

}  // namespace riruza
