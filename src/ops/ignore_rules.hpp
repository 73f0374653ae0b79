#pragma once
// The walker's filter: the fixed folder names it never enters, and the data source's own ".gitignore"
// and ".qx" rules, read from the root down, chained folder by folder and compiled once per folder.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "ops/gitignore.hpp"

namespace riruza::fs_filter {

// Why the filter refused an entry.
enum class PruneReason : std::uint8_t {
  Hardcoded,            // a fixed folder name or a git directory name lies on the entry's path
  GitignoreOrQxIgnore,  // an ignore rule matched
};
std::string_view to_string(PruneReason reason);  // "hardcoded", "gitignore-or-qx-ignore"

// Counters shared between the filter and the caller for one walk.
struct WalkStats {
  std::atomic<std::uint64_t> dirs_visited{0};      // folders that passed the filter
  std::atomic<std::uint64_t> files_visited{0};     // other entries that passed
  std::atomic<std::uint64_t> pruned_hardcoded{0};  // pruned for a fixed name
  std::atomic<std::uint64_t> pruned_gitignore{0};  // pruned by an ignore rule
  std::atomic<std::uint64_t> filter_ns{0};         // time spent in the filter
};

// One of the fixed names (".qx", ".git", "node_modules", "target", ...) or a git directory name:
// an entry with such a name on its path is never walked.
bool is_fixed_name(std::string_view name);

// A regular file's bytes, never through a link (as git reads in-tree rule files); none when it is
// missing, of another type, unreadable or too big.
std::optional<std::string> read_rule_file(int dir_fd, const char* name);

// The rule files of one folder.
struct FolderRules {
  std::optional<std::string> gitignore;
  std::optional<std::string> qx_ignore;
  std::optional<std::string> qx_allow;
};

// `rules` with the folder's ".qx/ignore" and ".qx/allow" added.
FolderRules read_qx_rules(int dir_fd, FolderRules rules);

// The rules of one folder and, through `parent`, of the folders above it up to the root: matching
// asks the deepest folder first, so its rules win as later lines of one file would.
struct RuleChain {
  std::shared_ptr<const RuleChain> parent;
  gitignore::Matcher own;

  gitignore::MatchKind matched(std::string_view path, bool is_dir) const;
};

struct RulePair {
  std::shared_ptr<const RuleChain> ignore;  // none: no ignore file on the chain
  std::shared_ptr<const RuleChain> allow;   // none: no allow file on the chain
};

// Compiled rule pairs per folder (relative to the root) for one walk. Shared-safe, though the walker
// itself uses it from one thread; nothing is ever evicted.
class IgnoreCache {
 public:
  std::shared_ptr<const RulePair> find(const std::string& folder);
  void insert(const std::string& folder, std::shared_ptr<const RulePair> pair);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const RulePair>> map_;
};

// The entry filter: fixed names, then the data source's allow and ignore rules.
class EntryFilter {
 public:
  explicit EntryFilter(std::shared_ptr<WalkStats> stats) : stats_(std::move(stats)) {}

  // The pair for the entries of `folder`, built from its parent's pair and its own files on a miss.
  std::shared_ptr<const RulePair> rules_for(const std::string& folder, const RulePair* parent,
                                            const FolderRules& files);

  // Pass (none) or the reason to prune. `rel_path` is the entry's path relative to the root;
  // `fixed_above` says a fixed name lies on the path above the entry's own name.
  std::optional<PruneReason> decide(std::string_view rel_path, std::string_view name, bool is_dir, bool fixed_above,
                                    const RulePair* rules, const std::string& full_path);

 private:
  std::shared_ptr<WalkStats> stats_;
  IgnoreCache cache_;
};

}  // namespace riruza::fs_filter
