/*
 * Guards one commit's change of the index with files beside it: for ".git/index" these are
 * "index.lock", which is the lock, and "index.staging", the working copy. A commit first waits for
 * its turn, then takes the lock, opens the copy, stages into it and publishes it by a rename. The
 * destructor clears up on success and failure alike, so the lock must outlive the moving of HEAD.
 */
#include "ops/git_index_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <git2/sys/repository.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <utility>

#include "ops/git_repository.hpp"
#include "util/fd.hpp"

namespace riruza::git {

Result<IndexLock, GitOpError> IndexLock::take(git_repository* repo) {
  Buffer index_path;
  if (int rc = git_call([&] { return git_repository_item_path(&index_path.buf, repo, GIT_REPOSITORY_ITEM_INDEX); });
      rc < 0) {
    return fail(git_failure(rc));
  }
  // held_ is still false here, so the early returns below never delete a lock file that belongs to
  // another process.
  IndexLock lock(std::string(index_path.view()));
  // O_EXCL makes the check and the creation one atomic step. The file's existence is the lock, so
  // the descriptor can be closed at once.
  int fd = ::open(lock.lock_path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) {
      return fail(GitOpError{GitOpError::Git{GIT_ELOCKED, GIT_ERROR_INDEX,
                                             "the index is locked; this might be due to a concurrent or crashed process"}});
    }
    return fail_errno(errno);
  }
  ::close(fd);
  lock.held_ = true;
  return lock;
}

// Clearing the source's held_ keeps its destructor from releasing the lock that the new object now
// owns.
IndexLock::IndexLock(IndexLock&& other) noexcept
    : index_(std::move(other.index_)), held_(std::exchange(other.held_, false)) {}

// The lock file goes last: once it is gone, another commit may create the same staging files.
// After a publish the staging file is already renamed away, and its failed unlink is ignored.
IndexLock::~IndexLock() {
  if (!held_) return;
  ::unlink(staging_path().c_str());
  ::unlink((staging_path() + ".lock").c_str());
  ::unlink(lock_path().c_str());
}

Result<Index, GitOpError> IndexLock::open_copy(git_repository* repo) const {
  // Left by a crash: nobody else writes it while the lock is held.
  ::unlink((staging_path() + ".lock").c_str());
  if (auto copied = copy_index(); !copied) return fail(std::move(copied).error());
  git_index* raw = nullptr;
  if (int rc = git_call([&] { return git_index_open(&raw, staging_path().c_str()); }); rc < 0) return fail(git_failure(rc));
  Index index(raw);
  // Bound before the capabilities are set, since GIT_INDEX_CAPABILITY_FROM_OWNER reads them from
  // the owning repository's configuration.
  if (int rc = git_call([&] { return git_repository_set_index(repo, index.get()); }); rc < 0) return fail(git_failure(rc));
  if (int rc = git_call([&] { return git_index_set_caps(index.get(), GIT_INDEX_CAPABILITY_FROM_OWNER); }); rc < 0) {
    return fail(git_failure(rc));
  }
  return index;
}

Status<GitOpError> IndexLock::publish(git_index* index) const {
  if (int rc = git_call([&] { return git_index_write(index); }); rc < 0) return fail(git_failure(rc));
  // Both names are in one folder, so the rename is atomic: readers see the old index or the
  // complete new one.
  if (::rename(staging_path().c_str(), index_.c_str()) != 0) return fail_errno(errno);
  return Unit{};
}

Status<GitOpError> IndexLock::copy_index() const {
  UniqueFd from(::open(index_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!from) {
    // No index yet (a new repository): the copy starts empty too.
    if (errno != ENOENT) return fail_errno(errno);
    // A staging file left by a crash would otherwise be opened as if it were this repository's
    // index.
    if (::unlink(staging_path().c_str()) != 0 && errno != ENOENT) return fail_errno(errno);
    return Unit{};
  }
  auto copied = read_to_end(from.get());
  if (!copied) return fail_errno(copied.error());
  const std::string& bytes = copied->bytes;
  UniqueFd to(::open(staging_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!to) return fail_errno(errno);
  if (int e = write_all(to.get(), bytes)) return fail_errno(e);
  return Unit{};
}

// Only hands out the mutex; the caller locks it and must keep the shared_ptr until after
// unlocking, as the map holds just a weak reference.
std::shared_ptr<std::mutex> turn_of(git_repository* repo) {
  static std::mutex guard;
  static std::map<std::string, std::weak_ptr<std::mutex>> turns;
  // Worktrees of one repository share their branches, so they share a turn.
  std::string key = git_repository_commondir(repo);
  // Different spellings of one folder become one key; if resolving fails, the path as libgit2
  // gives it serves.
  if (auto real = resolved_path(key)) key = real->native();
  std::lock_guard hold(guard);
  // Drops the turns nobody holds any more, so the map doesn't grow with every repository ever
  // used.
  std::erase_if(turns, [](const auto& kv) { return kv.second.expired(); });
  auto& slot = turns[key];
  auto turn = slot.lock();
  if (!turn) {
    turn = std::make_shared<std::mutex>();
    slot = turn;
  }
  return turn;
}

}  // namespace riruza::git
