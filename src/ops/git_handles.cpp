#include "ops/git_handles.hpp"

namespace riruza::git {

void ensure_library() {
  static const struct Library {
    Library() { git_libgit2_init(); }
    ~Library() { git_libgit2_shutdown(); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
  } library;
}

GitOpError git_failure(int code) {
  const int errnum = errno;
  const git_error* e = git_error_last();
  if (e != nullptr && e->message != nullptr && *e->message != '\0') {
    return {GitOpError::Git{code, e->klass, e->message}};
  }
  // Some of the library's write paths fail without a word (a full disk among them); the system still
  // knows why.
  if (errnum != 0) return {GitOpError::Io{IoError::os(errnum)}};
  return {GitOpError::Git{code, e != nullptr ? e->klass : GIT_ERROR_NONE, "unknown git error"}};
}

Failure<GitOpError> fail_errno(int errnum) { return fail(GitOpError{GitOpError::Io{IoError::os(errnum)}}); }

}  // namespace riruza::git
