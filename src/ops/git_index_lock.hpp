#pragma once
// Who may change a repository's index while a commit is made: git's own lock file, held from reading
// the index until HEAD has moved, and the turns this process's commits take on one repository.
#include <memory>
#include <mutex>
#include <string>

#include "ops/git_handles.hpp"

namespace riruza::git {

// Git's lock on a work tree's index, taken before the index is read and held until HEAD has moved,
// as git holds it through a commit: no other git stages or commits in between, and one that tries
// meets the lock and fails, as this agent does when it meets theirs. The staging goes to a copy of the
// index that replaces the index when it is complete.
class IndexLock {
 public:
  static Result<IndexLock, GitOpError> take(git_repository* repo);

  IndexLock(IndexLock&& other) noexcept;
  IndexLock& operator=(IndexLock&&) = delete;
  ~IndexLock();

  // A copy of the index to stage into, bound to the repository; its writes go to the copy alone.
  Result<Index, GitOpError> open_copy(git_repository* repo) const;

  // Writes the staged copy and puts it in the index's place; the lock stays held.
  Status<GitOpError> publish(git_index* index) const;

 private:
  explicit IndexLock(std::string index_path) : index_(std::move(index_path)) {}
  std::string lock_path() const { return index_ + ".lock"; }
  std::string staging_path() const { return index_ + ".staging"; }

  Status<GitOpError> copy_index() const;

  std::string index_;
  bool held_ = false;
};

// Requests of this process that commit to one repository take turns: each holds the index lock
// through its commit, and the next would otherwise only meet the lock and fail.
std::shared_ptr<std::mutex> turn_of(git_repository* repo);

}  // namespace riruza::git
