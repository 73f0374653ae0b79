#include "ops/git_commit.hpp"

#include <cstddef>
#include <mutex>
#include <utility>

#include "access/safe_path.hpp"
#include "ops/git_handles.hpp"
#include "ops/git_index_lock.hpp"
#include "ops/git_stage.hpp"

namespace riruza {

namespace fs = std::filesystem;

namespace git {

namespace {

// What HEAD stood on when the index was read: the reference a commit moves (HEAD's branch, or HEAD
// itself when detached), its value (none for an unborn branch) and that value peeled to a commit.
struct Tip {
  std::string ref_name;
  std::optional<git_oid> target;
  Object parent;
};

Result<Tip, GitOpError> read_tip(git_repository* repo) {
  git_reference* raw = nullptr;
  if (int rc = git_call([&] { return git_reference_lookup(&raw, repo, "HEAD"); }); rc < 0) return fail(git_failure(rc));
  Reference ref(raw);
  constexpr int kMaxSymbolicDepth = 10;
  for (int depth = 0; git_reference_type(ref.get()) == GIT_REFERENCE_SYMBOLIC; ++depth) {
    std::string name = git_reference_symbolic_target(ref.get());
    if (depth == kMaxSymbolicDepth) {
      return fail(GitOpError{GitOpError::Git{GIT_ENOTFOUND, GIT_ERROR_REFERENCE,
                                             "cannot resolve reference '" + name + "': too many symbolic links"}});
    }
    git_reference* next = nullptr;
    int rc = git_call([&] { return git_reference_lookup(&next, repo, name.c_str()); });
    if (rc == GIT_ENOTFOUND) return Tip{std::move(name), std::nullopt, {}};
    if (rc < 0) return fail(git_failure(rc));
    ref.reset(next);
  }
  Tip tip{git_reference_name(ref.get()), *git_reference_target(ref.get()), {}};
  git_object* peeled = nullptr;
  if (git_call([&] { return git_reference_peel(&peeled, ref.get(), GIT_OBJECT_COMMIT); }) == 0) tip.parent.reset(peeled);
  return tip;
}

// Commits the staged index on the tip read before it, and moves the tip's reference only if it still
// holds that value: a commit made meanwhile is never reverted; this one fails instead.
Result<std::string, GitOpError> commit_staged(git_repository* repo, git_index* index, const Tip& tip,
                                              const std::string& message) {
  git_oid tree_id;
  if (int rc = git_call([&] { return git_index_write_tree(&tree_id, index); }); rc < 0) return fail(git_failure(rc));
  git_tree* raw_tree = nullptr;
  if (int rc = git_call([&] { return git_tree_lookup(&raw_tree, repo, &tree_id); }); rc < 0) return fail(git_failure(rc));
  Tree tree(raw_tree);

  static const std::string kEmail = RIRUZA_GIT_EMAIL;
  git_signature* raw_sig = nullptr;
  if (int rc = git_call([&] { return git_signature_now(&raw_sig, std::string(kGitCommitName).c_str(), kEmail.c_str()); });
      rc < 0) {
    return fail(git_failure(rc));
  }
  Signature signature(raw_sig);

  // A branch whose value is no commit cannot be built on; libgit2 refuses to move it all the same.
  if (tip.target && !tip.parent) {
    return fail(GitOpError{GitOpError::Git{GIT_EMODIFIED, GIT_ERROR_OBJECT,
                                           "failed to create commit: current tip is not the first parent"}});
  }
  const git_commit* parents[1] = {reinterpret_cast<const git_commit*>(tip.parent.get())};
  const std::size_t parent_count = tip.parent ? 1 : 0;

  // Written through the object database, whose failures are reported; git_commit_create in libgit2
  // 1.5 answers success when writing the commit object fails, leaving a commit id that exists nowhere.
  Buffer content;
  if (int rc = git_call([&] { return git_commit_create_buffer(&content.buf, repo, signature.get(), signature.get(),
                                                               nullptr, message.c_str(), tree.get(), parent_count,
                                                               parents); });
      rc < 0) {
    return fail(git_failure(rc));
  }
  git_odb* raw_odb = nullptr;
  if (int rc = git_call([&] { return git_repository_odb(&raw_odb, repo); }); rc < 0) return fail(git_failure(rc));
  Odb odb(raw_odb);
  git_oid commit_id;
  if (int rc = git_call([&] { return git_odb_write(&commit_id, odb.get(), content.buf.ptr, content.buf.size,
                                                   GIT_OBJECT_COMMIT); });
      rc < 0) {
    return fail(git_failure(rc));
  }

  git_commit* raw_commit = nullptr;
  if (int rc = git_call([&] { return git_commit_lookup(&raw_commit, repo, &commit_id); }); rc < 0) {
    return fail(git_failure(rc));
  }
  Commit commit(raw_commit);
  // The reflog line git_commit_create writes.
  const char* summary = git_commit_summary(commit.get());
  std::string reflog = std::string(parent_count == 0 ? "commit (initial): " : "commit: ") + (summary ? summary : "");

  git_reference* raw_moved = nullptr;
  int rc = git_call([&] {
    return tip.target ? git_reference_create_matching(&raw_moved, repo, tip.ref_name.c_str(), &commit_id, 1,
                                                      &*tip.target, reflog.c_str())
                      : git_reference_create(&raw_moved, repo, tip.ref_name.c_str(), &commit_id, 0, reflog.c_str());
  });
  Reference moved(raw_moved);
  if (rc < 0) return fail(git_failure(rc));

  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &commit_id);
  return std::string(hex);
}

}  // namespace

}  // namespace git

Result<std::string, GitOpError> stage_and_commit(const fs::path& repo_root, const std::vector<std::string>& paths,
                                                 const std::string& message, const fs::path& root) {
  git::ensure_library();
  git_repository* raw_repo = nullptr;
  if (int rc = git::git_call([&] { return git_repository_open(&raw_repo, repo_root.c_str()); }); rc < 0) {
    return fail(git::git_failure(rc));
  }
  git::Repository repo(raw_repo);
  // Every file is read below this descriptor: a folder on the way that turns into a link meanwhile is
  // refused, never followed out of the root.
  auto work = RootedPath(root, repo_root).open_dir();
  if (!work) return fail(GitOpError{GitOpError::Io{IoError::from(work.error())}});

  auto turn = git::turn_of(repo.get());
  std::lock_guard taking_turns(*turn);
  auto lock = git::IndexLock::take(repo.get());
  if (!lock) return fail(std::move(lock).error());
  auto tip = git::read_tip(repo.get());
  if (!tip) return fail(std::move(tip).error());
  auto index = lock->open_copy(repo.get());
  if (!index) return fail(std::move(index).error());

  const git::Staging staging{repo.get(), index->get(), work->get(), repo_root, root};
  if (auto staged = git::stage_files(staging, paths); !staged) return fail(std::move(staged).error());
  // Without this the index file on disk keeps the old staging and `git status` disagrees with the commit.
  if (auto published = lock->publish(index->get()); !published) return fail(std::move(published).error());
  return git::commit_staged(repo.get(), index->get(), *tip, message);
}

Result<std::optional<std::string>, GitOpError> commit_groups(const RepositoryGroups& groups, const std::string& message,
                                                             const fs::path& root,
                                                             const std::function<void(const GitOpError&)>& on_failure) {
  std::optional<std::string> last_commit;
  std::optional<GitOpError> first_failure;
  for (const auto& [repo_root, paths] : groups) {
    auto commit = stage_and_commit(repo_root, paths, message, root);
    if (commit) {
      last_commit = std::move(commit).value();
      continue;
    }
    if (on_failure) on_failure(commit.error());
    if (!first_failure) first_failure = std::move(commit).error();
  }
  if (first_failure) return fail(std::move(*first_failure));
  return last_commit;
}

}  // namespace riruza
