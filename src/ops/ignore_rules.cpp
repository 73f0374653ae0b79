/*
 * Decides which entries a walk skips, by fixed names and by the rule files of the folders it
 * passes. Rule files are read relative to an open folder descriptor, compiled by rules_for into a
 * node linked to the parent folder's chain, and then consulted by decide. Chains are immutable and
 * shared, so a folder without rule files reuses its parent's. A parent's pair has to exist before
 * its children's, because it is passed in.
 */
#include "ops/ignore_rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <initializer_list>

#include "access/containment.hpp"
#include "access/safe_path.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"

namespace riruza::fs_filter {

std::string_view to_string(PruneReason reason) {
  return reason == PruneReason::Hardcoded ? "hardcoded" : "gitignore-or-qx-ignore";
}

namespace {

// A rule file bigger than this is treated as unreadable: rules come from the data source, and one
// huge file must not cost every walk its size in memory.
constexpr std::size_t kMaxRuleFileBytes = 16 * 1024 * 1024;

constexpr std::array<std::string_view, 8> kFixedNames = {".qx", ".git", ".trash", "node_modules",
                                                         "target", "dist", "build", "out"};

// Files go into one matcher in list order, and its last matching rule decides, so a ".qx/ignore"
// line beats a ".gitignore" line of the same folder. A file that is present but empty still
// creates a node; with no file at all the parent chain is returned as it is, null included.
std::shared_ptr<const RuleChain> extend(const std::shared_ptr<const RuleChain>& parent,
                                        std::initializer_list<const std::optional<std::string>*> files) {
  gitignore::Builder builder;
  bool added = false;
  for (const auto* file : files) {
    if (*file) {
      builder.add_text(**file);
      added = true;
    }
  }
  if (!added) return parent;
  return std::make_shared<const RuleChain>(RuleChain{parent, std::move(builder).build()});
}

}  // namespace

bool is_fixed_name(std::string_view name) {
  for (std::string_view fixed : kFixedNames) {
    if (name == fixed) return true;
  }
  // Every git directory name starts with one of these; the full test converts the name's text.
  char first = name.empty() ? '\0' : name.front();
  return (first == '.' || first == 'g' || first == 'G') && is_git_dir_name(name);
}

std::optional<std::string> read_rule_file(int dir_fd, const char* name) {
  // O_NONBLOCK: a FIFO planted under a rule file's name must not hang the walk.
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  // The checks run on the opened descriptor, so they describe the very file that is read. The
  // limit is passed on to the read as well, since the file can grow after fstat.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxRuleFileBytes) {
    return std::nullopt;
  }
  auto read = read_to_end(fd.get(), kMaxRuleFileBytes, static_cast<std::size_t>(st.st_size));
  if (!read || read->over_limit) return std::nullopt;
  return std::move(read->bytes);
}

FolderRules read_qx_rules(int dir_fd, FolderRules rules) {
  // O_NOFOLLOW covers just the last path component, so ".qx" is opened first and its files
  // relative to it; a link at either step is refused.
  UniqueFd qx(::openat(dir_fd, ".qx", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (qx) {
    rules.qx_ignore = read_rule_file(qx.get(), "ignore");
    rules.qx_allow = read_rule_file(qx.get(), "allow");
  }
  return rules;
}

gitignore::MatchKind RuleChain::matched(std::string_view path, bool is_dir) const {
  for (const RuleChain* node = this; node != nullptr; node = node->parent.get()) {
    // A "!" rule ends the search too: "!a.log" in a deep folder hides "*.log" further up, since
    // Whitelist counts as an answer.
    gitignore::Match m = node->own.matched(path, is_dir);
    if (m.kind != gitignore::MatchKind::None) return m.kind;
  }
  return gitignore::MatchKind::None;
}

std::shared_ptr<const RulePair> IgnoreCache::find(const std::string& folder) {
  std::lock_guard lock(mutex_);
  auto it = map_.find(folder);
  return it == map_.end() ? nullptr : it->second;
}

void IgnoreCache::insert(const std::string& folder, std::shared_ptr<const RulePair> pair) {
  std::lock_guard lock(mutex_);
  map_[folder] = std::move(pair);
}

std::shared_ptr<const RulePair> EntryFilter::rules_for(const std::string& folder, const RulePair* parent,
                                                       const FolderRules& files) {
  // The folder is the whole key: on a hit `parent` and `files` are not looked at.
  if (auto hit = cache_.find(folder)) return hit;
  RulePair pair;
  pair.ignore = extend(parent ? parent->ignore : nullptr, {&files.gitignore, &files.qx_ignore});
  pair.allow = extend(parent ? parent->allow : nullptr, {&files.qx_allow});
  auto shared = std::make_shared<const RulePair>(std::move(pair));
  cache_.insert(folder, shared);
  return shared;
}

std::optional<PruneReason> EntryFilter::decide(std::string_view rel_path, std::string_view name, bool is_dir,
                                               bool fixed_above, const RulePair* rules, const std::string& full_path) {
  std::chrono::steady_clock::time_point started;
  if (stats_) started = std::chrono::steady_clock::now();
  std::optional<PruneReason> verdict;
  if (fixed_above || is_fixed_name(name)) {
    verdict = PruneReason::Hardcoded;
  } else if (rules != nullptr) {
    // In an allow file a plain line is what lets an entry through, hence the test for Ignore: with
    // "*.log" ignored and "keep.log" allowed, "keep.log" passes. A "!" line there gives Whitelist
    // and leaves the decision to the ignore chain.
    if (rules->allow && rules->allow->matched(rel_path, is_dir) == gitignore::MatchKind::Ignore) {
      verdict = std::nullopt;
    } else if (rules->ignore && rules->ignore->matched(rel_path, is_dir) == gitignore::MatchKind::Ignore) {
      verdict = PruneReason::GitignoreOrQxIgnore;
    }
  }
  if (stats_) {
    auto elapsed = std::chrono::steady_clock::now() - started;
    stats_->filter_ns.fetch_add(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
    if (!verdict) {
      (is_dir ? stats_->dirs_visited : stats_->files_visited).fetch_add(1);
    } else if (*verdict == PruneReason::Hardcoded) {
      stats_->pruned_hardcoded.fetch_add(1);
    } else {
      stats_->pruned_gitignore.fetch_add(1);
    }
  }
  if (verdict && log::enabled(log::Level::Debug)) {
    log::debug_event(log::target::kFsFilter, "pruned entry during resource-discovery walk",
                     {log::display("path", full_path), log::display("reason", to_string(*verdict))});
  }
  return verdict;
}

}  // namespace riruza::fs_filter
