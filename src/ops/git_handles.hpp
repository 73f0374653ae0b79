#pragma once
// How the git files talk to libgit2: the library set up once, its objects owned by handles that free
// them, and each call's failure read back as a GitOpError. For the git files of this folder only.
#include <git2.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "ops/git_error.hpp"
#include "util/result.hpp"

namespace riruza::git {

// libgit2 keeps process-wide state; it is set up on first use, whichever thread gets there first, and
// torn down when the process exits.
void ensure_library();

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Repository = std::unique_ptr<git_repository, Freer<git_repository, git_repository_free>>;
using Index = std::unique_ptr<git_index, Freer<git_index, git_index_free>>;
using Tree = std::unique_ptr<git_tree, Freer<git_tree, git_tree_free>>;
using Signature = std::unique_ptr<git_signature, Freer<git_signature, git_signature_free>>;
using Reference = std::unique_ptr<git_reference, Freer<git_reference, git_reference_free>>;
using Object = std::unique_ptr<git_object, Freer<git_object, git_object_free>>;
using Commit = std::unique_ptr<git_commit, Freer<git_commit, git_commit_free>>;
using Odb = std::unique_ptr<git_odb, Freer<git_odb, git_odb_free>>;
using FilterList = std::unique_ptr<git_filter_list, Freer<git_filter_list, git_filter_list_free>>;

// A buffer the library fills, given back when it goes.
struct Buffer {
  git_buf buf = GIT_BUF_INIT;
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { git_buf_dispose(&buf); }
  std::string_view view() const { return {buf.ptr, buf.size}; }
};

// Runs one library call with the thread's error and errno cleared first, so that a failure is told by
// what this call reported (never by an earlier call's leftover message) or, when the library reported
// nothing, by the system error behind it. git_failure must come right after.
template <class Call>
int git_call(Call&& call) {
  git_error_clear();
  errno = 0;
  return call();
}

// The failure of the library call that just returned `code` on this thread.
GitOpError git_failure(int code);

Failure<GitOpError> fail_errno(int errnum);

}  // namespace riruza::git
