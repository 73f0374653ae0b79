/*
 * Checks how grants pushed by the hub are limited by the device policy, and how allowed commands
 * become programs on disk. A push fills an AllowList and marks the entries that the policy rules
 * out; request checks then read that table together with a policy passed on each call, and
 * reconciliation judges the held entries again after a policy change. The later tests resolve
 * names against small scripts and run what was found. Those tests change PATH for the whole
 * process and put it back afterwards, so they must not run beside other tests in the same process.
 */
#include "access/grants.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "../support/log_capture.hpp"
#include "../support/test_support.hpp"
#include "access/allowlist.hpp"
#include "wire/records.hpp"

namespace riruza {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;

// Folders of a workstation: H (home) with H/proj/app and H/other, and S (outside every root).
class Workstation {
 public:
  Workstation() {
    fs::create_directories(dir_ / "home/proj/app");
    fs::create_directories(dir_ / "home/other");
    fs::create_directories(dir_ / "srv");
  }
  std::string at(const std::string& rel) const { return (dir_ / rel).string(); }

 private:
  test::TempDir dir_;
};

// Sets the fields that each grant here needs. Name, revoked, disabled and reason keep the record's
// defaults until a test assigns them.
NorlGrantSyncEntry grant(std::string id, std::string root, std::vector<std::string> capabilities,
                         std::vector<std::string> commands = {}) {
  NorlGrantSyncEntry g;
  g.ds_connection_id = std::move(id);
  g.root_path = std::move(root);
  g.capabilities = std::move(capabilities);
  g.allowed_commands = std::move(commands);
  g.workspace_id = "w";
  g.workspace_name = "Workspace";
  return g;
}

// Without a second argument the policy has the default capabilities, which leave nothing of a
// grant for write alone; tests that need more pass kEvery or their own list.
DevicePolicy policy_with(std::vector<RootPathOption> roots, std::vector<std::string> capabilities = default_capabilities(),
                         std::vector<std::string> commands = {}) {
  DevicePolicy p;
  p.root_paths = std::move(roots);
  p.capabilities = std::move(capabilities);
  p.allowed_commands = std::move(commands);
  return p;
}

// Gives success and refusal one text form, so a single comparison covers both and a failure prints
// the actual reason.
std::string refusal(const Status<AllowListError>& status) { return status.ok() ? "allowed" : status.error().to_string(); }

// As a policy this list takes nothing away from the grants below, so whatever is dropped is due to
// the read-only root or to the spelling.
const std::vector<std::string> kEvery = {"read", "list", "write", "delete", "move", "search", "edit", "execute"};

// ---- effective capabilities ----

TEST(EffectiveCapabilities, PolicyAndReadOnlyRootLimitTheGrant) {
  struct Row {
    std::vector<std::string> grant;
    std::vector<std::string> policy;
    bool read_only;
    std::vector<std::string> expected;
  };
  // The result is the grant's list with entries struck out, so its order and its repeats remain,
  // as in write, read, read. A read-only root keeps read, list and search and drops write, edit
  // and delete. Names are compared exactly, so "Read" and "read " match nothing.
  const Row rows[] = {
      {{"read", "write"}, {"read", "list", "search"}, false, {"read"}},
      {{"write", "read", "read"}, kEvery, false, {"write", "read", "read"}},
      {{"write", "read", "list", "search", "edit"}, kEvery, true, {"read", "list", "search"}},
      {{"write", "delete"}, kEvery, true, {}},
      {{"read"}, {}, false, {}},
      {{"Read", "read "}, kEvery, false, {}},
      {{}, kEvery, false, {}},
  };
  for (const auto& row : rows) {
    auto policy = policy_with({}, row.policy);
    EXPECT_EQ(effective_capabilities(policy, row.grant, row.read_only), row.expected);
  }
}

// ---- grants push ----

TEST(GrantsPush, DefaultPolicyDisablesEveryGrantWithAWarning) {
  Workstation ws;
  AllowList table;
  LogCapture logs;
  // The default policy has no root paths, so no grant's root can lie within them.
  table.replace_all_from_grants_sync({grant("g1", ws.at("home/proj"), {"read"}), grant("g2", ws.at("srv"), {"read"})},
                                     DevicePolicy::default_policy());
  // Disabled grants stay in the table. A request can then be told why it is refused and does not
  // get the answer for an unknown id.
  ASSERT_EQ(table.entries.size(), 2u);
  for (const auto& [id, entry] : table.entries) {
    EXPECT_TRUE(entry.disabled) << id;
    EXPECT_EQ(entry.disabled_reason, std::string(kRootOutsideCeiling)) << id;
  }
  auto warned = logs.with({"WARN", "DE_Riruza::allowlist", "grant disabled: root is outside the device's rootPaths ceiling"});
  ASSERT_EQ(warned.size(), 2u);
  // The id and the root must stand in the same log line, so each warning can be traced to its
  // grant.
  EXPECT_EQ(logs.with({"ds_connection_id=g1", "root=" + ws.at("home/proj")}).size(), 1u);
  EXPECT_EQ(refusal(table.check_request_allowed("g1", std::nullopt, "read", DevicePolicy::default_policy())),
            "Datasource 'g1' is disabled: Grant root is outside the device's rootPaths ceiling");
}

TEST(GrantsPush, ReplacesTheTableSkipsRevokedAndKeepsTheLaterDuplicate) {
  Workstation ws;
  auto policy = policy_with({{ws.at("home"), false, false}});
  AllowList table;
  // This entry is absent from the second push, which must therefore remove it.
  table.replace_all_from_grants_sync({grant("old", ws.at("home"), {"read"})}, policy);

  auto first = grant("dup", ws.at("home/proj"), {"read"});
  first.ds_name = "first";
  auto second = grant("dup", ws.at("home/other"), {"list"});
  second.ds_name = "second";
  auto revoked = grant("gone", ws.at("home"), {"read"});
  revoked.revoked = true;
  auto pushed_off = grant("off", ws.at("home"), {"read"});
  pushed_off.disabled = true;
  pushed_off.reason = "Paused by an administrator";
  auto off_no_reason = grant("off2", ws.at("home"), {"read"});
  off_no_reason.disabled = true;
  LogCapture logs;
  // Five grants are pushed and three entries remain: the revoked one is left out and the two named
  // "dup" share a key. The position in the list decides which of those two stays.
  table.replace_all_from_grants_sync({first, revoked, second, pushed_off, off_no_reason}, policy);

  EXPECT_EQ(table.entries.size(), 3u);
  EXPECT_EQ(table.entries.count("old"), 0u);
  // The later grant replaces the earlier one as a whole: name, root and capabilities. The "list"
  // check further down passes because only the second grant has that capability.
  const auto& dup = table.entries.at("dup");
  EXPECT_EQ(dup.ds_name, "second");
  EXPECT_EQ(dup.root_path, fs::path(ws.at("home/other")));
  EXPECT_EQ(dup.workspace_name, "Workspace");
  EXPECT_FALSE(dup.disabled);
  EXPECT_TRUE(logs.lines().empty()) << "a revoked grant logs nothing";

  // A revoked grant gives the same answer as an id that was not pushed, unlike a disabled one,
  // whose reason is reported.
  EXPECT_EQ(refusal(table.check_request_allowed("gone", std::nullopt, "read", policy)), "Unknown dsConnectionId: gone");
  EXPECT_EQ(refusal(table.check_request_allowed("old", std::nullopt, "read", policy)), "Unknown dsConnectionId: old");
  EXPECT_EQ(refusal(table.check_request_allowed("dup", std::nullopt, "list", policy)), "allowed");
  EXPECT_EQ(refusal(table.check_request_allowed("off", std::nullopt, "read", policy)),
            "Datasource 'off' is disabled: Paused by an administrator");
  // When the hub sends no reason, the word "disabled" stands in for it.
  EXPECT_EQ(refusal(table.check_request_allowed("off2", std::nullopt, "read", policy)),
            "Datasource 'off2' is disabled: disabled");

  // An empty push means that no grants are left. It clears the table and is not read as "no
  // change".
  table.replace_all_from_grants_sync({}, policy);
  EXPECT_TRUE(table.entries.empty());
}

TEST(GrantsPush, ReadOnlyCeilingDecidesWhatSurvives) {
  Workstation ws;
  for (bool writable_first : {true, false}) {
    // Both entries name the same folder, one with a trailing slash, and disagree on read-only. The
    // loop tries both orders, so the result must be read-only whichever entry comes first.
    std::vector<RootPathOption> roots = {{ws.at("home/proj"), false, false}, {ws.at("home/proj/"), false, true}};
    if (!writable_first) std::swap(roots[0], roots[1]);
    auto policy = policy_with(roots, kEvery);
    AllowList table;
    auto pushed_off = grant("write-only", ws.at("home/proj/app"), {"write", "delete"});
    // The hub did not disable this grant, so its reason must not show up; the entry gets the
    // reason found on the device.
    pushed_off.reason = "ignored";
    table.replace_all_from_grants_sync({pushed_off, grant("rw", ws.at("home/proj/app"), {"read", "write"})}, policy);

    const auto& none_left = table.entries.at("write-only");
    EXPECT_TRUE(none_left.disabled);
    EXPECT_EQ(none_left.disabled_reason, std::string(kNoCapabilityLeft));
    // Of read and write, read survives the read-only root, and one capability left is enough to
    // keep the grant enabled. The write is refused later, when it is requested.
    EXPECT_FALSE(table.entries.at("rw").disabled);
    EXPECT_EQ(refusal(table.check_request_allowed("rw", std::nullopt, "read", policy)), "allowed");
    EXPECT_EQ(refusal(table.check_request_allowed("rw", std::nullopt, "write", policy)),
              "Capability 'write' not allowed for datasource 'rw'");
  }
}

// ---- request checks ----

TEST(RequestCheck, EveryRefusalInItsOrder) {
  Workstation ws;
  auto policy = policy_with({{ws.at("home"), false, false}}, {"read", "list", "search", "execute"}, {"git", "make"});
  AllowList table;
  // Each grant isolates one refusal: "main" has partly matching capabilities and commands,
  // "noexec" lists a command without the execute capability, and "outside" has its root beyond the
  // policy.
  table.replace_all_from_grants_sync(
      {
          grant("main", ws.at("home/proj"), {"read", "write", "execute"}, {"git", "npm"}),
          grant("noexec", ws.at("home/proj"), {"read"}, {"git"}),
          grant("outside", ws.at("srv"), {"read"}),
      },
      policy);
  // The same grants seen with a policy from which the root has gone since the push.
  auto shrunk = policy_with({{ws.at("home/other"), false, false}}, policy.capabilities, policy.allowed_commands);

  struct Row {
    const char* id;
    std::optional<std::string_view> command;
    const char* capability;
    const DevicePolicy* policy;
    std::string expected;
  };
  // The checks run in the order id, disabled, root, capability, command, and the first failure is
  // the answer. So "outside" with an unknown capability still reports the disabled state, and
  // "noexec" with a bad command reports the capability. Capabilities and commands must be in both
  // lists: the grant has git and npm, the policy git and make, so git alone passes.
  const Row rows[] = {
      {"main", std::nullopt, "read", &policy, "allowed"},
      {"main", "git", "execute", &policy, "allowed"},
      {"nope", std::nullopt, "read", &policy, "Unknown dsConnectionId: nope"},
      {"outside", std::nullopt, "read", &policy,
       "Datasource 'outside' is disabled: Grant root is outside the device's rootPaths ceiling"},
      {"outside", std::nullopt, "never-granted", &policy,
       "Datasource 'outside' is disabled: Grant root is outside the device's rootPaths ceiling"},
      {"main", std::nullopt, "read", &shrunk, "Datasource 'main' root is outside the device's rootPaths ceiling"},
      {"main", std::nullopt, "write", &policy, "Capability 'write' not allowed for datasource 'main'"},
      {"main", std::nullopt, "list", &policy, "Capability 'list' not allowed for datasource 'main'"},
      {"noexec", "bad", "execute", &policy, "Capability 'execute' not allowed for datasource 'noexec'"},
      {"main", "npm", "execute", &policy, "Command 'npm' not allowed for datasource 'main'"},    // grant only
      {"main", "make", "execute", &policy, "Command 'make' not allowed for datasource 'main'"},  // policy only
      {"main", "git ", "execute", &policy, "Command 'git ' not allowed for datasource 'main'"},
      {"main", "Git", "execute", &policy, "Command 'Git' not allowed for datasource 'main'"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(refusal(table.check_request_allowed(row.id, row.command, row.capability, *row.policy)), row.expected)
        << row.id << " " << row.capability;
  }
}

TEST(RequestCheck, CommandCheckConsultsOnlyTheGrant) {
  Workstation ws;
  AllowList table;
  // Under the default policy this grant is disabled and no command is allowed on the device, yet
  // git passes below. The call takes no policy, so its answer covers the grant's own list and
  // nothing else; check_request_allowed covers the rest.
  table.replace_all_from_grants_sync({grant("g", ws.at("home"), {"execute"}, {"git"})}, DevicePolicy::default_policy());
  EXPECT_EQ(refusal(table.check_command_allowed("g", "git")), "allowed");
  EXPECT_EQ(refusal(table.check_command_allowed("g", "ls")), "Command 'ls' not allowed for datasource 'g'");
  EXPECT_EQ(refusal(table.check_command_allowed("x", "git")), "Unknown dsConnectionId: x");
}

// ---- reconciliation ----

TEST(Reconciliation, FollowsEachPolicySave) {
  Workstation ws;
  AllowList table;
  auto pushed_off = grant("paused", ws.at("home/proj"), {"read"});
  pushed_off.disabled = true;
  pushed_off.reason = "Paused";
  // The default policy has no roots, so all three entries start out disabled, whatever the hub
  // said about them.
  table.replace_all_from_grants_sync(
      {grant("g", ws.at("home/proj/app"), {"read", "write"}), pushed_off, grant("w", ws.at("home/proj"), {"write"})},
      DevicePolicy::default_policy());
  ASSERT_TRUE(table.entries.at("g").disabled);

  // Capture starts after the push, whose own warnings would otherwise break the check for an empty
  // log at the end.
  LogCapture logs;
  auto with_home = policy_with({{ws.at("home"), false, false}});
  // The entries are judged again from the root and capabilities they were pushed with, so both
  // must be kept while an entry is disabled. Here "g" keeps read and is enabled, while "w" asks
  // for write alone and stays disabled.
  table.reconcile_with_ceiling(with_home);
  EXPECT_EQ(table.entries.size(), 3u);
  EXPECT_FALSE(table.entries.at("g").disabled);
  EXPECT_EQ(table.entries.at("g").disabled_reason, std::nullopt);
  EXPECT_FALSE(table.entries.at("paused").disabled) << "a policy save enables what the hub paused";
  EXPECT_TRUE(table.entries.at("w").disabled);
  // The root now fits, so the reason has moved from the root to the capabilities; a stale reason
  // would mislead whoever reads it.
  EXPECT_EQ(table.entries.at("w").disabled_reason, std::string(kNoCapabilityLeft));
  EXPECT_EQ(refusal(table.check_request_allowed("g", std::nullopt, "read", with_home)), "allowed");

  // None of the three grants lies under this root. Even "w", which has no usable capability
  // either, gets the root as its reason, so the root is judged first. The text differs from the
  // one given at a push.
  auto without_home = policy_with({{ws.at("srv"), false, false}});
  table.reconcile_with_ceiling(without_home);
  for (const auto& [id, entry] : table.entries) {
    EXPECT_TRUE(entry.disabled) << id;
    EXPECT_EQ(entry.disabled_reason, std::string(kRootNoLongerInCeiling)) << id;
  }
  EXPECT_EQ(refusal(table.check_request_allowed("g", std::nullopt, "read", without_home)),
            "Datasource 'g' is disabled: Grant root is no longer within any device rootPaths entry");
  EXPECT_TRUE(logs.lines().empty()) << "reconciliation logs nothing";
}

// ---- executables ----

class Executables : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected paths are compared as text, so the base is resolved first in case the temporary
    // folder is reached through a link. realpath allocates the buffer here, and it is freed once
    // base_ has copied it.
    char* real = ::realpath(dir_.path().c_str(), nullptr);
    base_ = real;
    std::free(real);
    script("first/tool", "first");
    script("second/tool", "second");
    script("second/only2", "only2");
    test::write_file(base_ / "first/plain", "not executable\n");
    fs::create_directories(base_ / "first/folder");
    script("rel/tool", "relative");
    // The value is copied into a string because a later setenv may invalidate the pointer. If PATH
    // was not set, saved_path_ stays empty and TearDown unsets the variable again.
    if (const char* p = std::getenv("PATH")) saved_path_ = p;
  }
  void TearDown() override {
    if (saved_path_) {
      ::setenv("PATH", saved_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  void script(const std::string& rel, const std::string& says) {
    test::write_file(base_ / rel, "#!/bin/sh\necho " + says + "\n");
    // The owner alone gets the execute bit, and LookupRules and the others run as that owner. The
    // first line of the script names /bin/sh in full, so running it does not depend on the PATH a
    // test has set.
    fs::permissions(base_ / rel, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  std::string at(const std::string& rel) const { return (base_ / rel).string(); }
  // What the found program prints when run.
  static std::string run(const std::optional<fs::path>& program) {
    // A failed lookup becomes a text that no script prints, so it shows up as a plain mismatch.
    if (!program) return "<none>";
    return test::run_process({program->string()}).out;
  }

  test::TempDir dir_;
  fs::path base_;
  std::optional<std::string> saved_path_;
};

TEST_F(Executables, PathAdditionsComeBeforePath) {
  ::setenv("PATH", (at("second") + ":/usr/bin:/bin").c_str(), 1);
  // The folder "first" is searched before those in PATH, so its tool hides the one in "second",
  // while only2 is still found further on.
  auto resolved = resolve_commands({"tool", "only2", "plain", "folder", "missing", "sh", "tool"}, {at("first")});
  EXPECT_EQ(resolved.size(), 6u) << "a command listed twice has one key";
  EXPECT_EQ(resolved.at("tool"), fs::path(at("first/tool")));
  EXPECT_EQ(run(resolved.at("tool")), "first\n");
  EXPECT_EQ(run(resolved.at("only2")), "only2\n");
  // Names that cannot be run keep their key with no value, so a caller can tell them from commands
  // that were not asked for. The plain file has no execute bit, and the folder is not a file.
  EXPECT_EQ(resolved.at("plain"), std::nullopt);
  EXPECT_EQ(resolved.at("folder"), std::nullopt);
  EXPECT_EQ(resolved.at("missing"), std::nullopt);
  // The shell's own lookup on the same search path is the oracle.
  auto expected_sh = test::shell_output("PATH='" + at("first") + ":" + at("second") + ":/usr/bin:/bin' command -v sh");
  ASSERT_TRUE(resolved.at("sh"));
  EXPECT_EQ(resolved.at("sh")->string() + "\n", expected_sh);

  // The same PATH without the addition now reaches the other script, which shows that the order
  // made the difference above.
  auto without_additions = resolve_commands({"tool"}, {});
  EXPECT_EQ(run(without_additions.at("tool")), "second\n");
}

TEST_F(Executables, UnjoinableAdditionsOrNoSearchPathFindNothing) {
  ::setenv("PATH", at("second").c_str(), 1);
  // An entry with a colon cannot be part of a colon-separated search path. The whole lookup then
  // finds nothing, even though the first addition and PATH itself both hold a tool.
  auto colon = resolve_commands({"tool", "only2"}, {at("first"), at("x") + ":" + at("second")});
  EXPECT_EQ(colon.at("tool"), std::nullopt);
  EXPECT_EQ(colon.at("only2"), std::nullopt);

  ::unsetenv("PATH");
  EXPECT_EQ(resolve_commands({"tool"}, {}).at("tool"), std::nullopt);
  // With PATH unset the additions still make up a search path of their own.
  EXPECT_EQ(run(resolve_commands({"tool"}, {at("first")}).at("tool")), "first\n");
}

TEST_F(Executables, LookupRules) {
  // A relative entry in the search path is taken from the folder passed last, here base_/rel.
  EXPECT_EQ(run(find_executable("tool", "rel", base_)), "relative\n");
  // The entries before the first colon and after the last are empty, and the folder passed last
  // does hold a tool, so treating an empty entry as that folder would find it.
  EXPECT_EQ(find_executable("tool", ":" + at("nothing") + ":", base_ / "rel"), std::nullopt)
      << "an empty entry is not the current folder";
  // An absolute command needs no search path at all.
  EXPECT_EQ(run(find_executable(at("second/tool"), std::nullopt, "/")), "second\n");
  EXPECT_EQ(run(find_executable("first/tool", at("second"), base_)), "first\n") << "a command with / is not searched";
  EXPECT_EQ(find_executable(at("first/plain"), std::nullopt, "/"), std::nullopt);
  // An empty name finds nothing, although the folder on the search path exists.
  EXPECT_EQ(find_executable("", at("first"), base_), std::nullopt);
}

TEST_F(Executables, FileWithoutAnyExecuteBitIsSkipped) {
  fs::permissions(base_ / "first/tool", fs::perms::owner_read | fs::perms::owner_write);
  // The search goes on to the next folder after a file it cannot run and does not stop at the
  // first match by name.
  EXPECT_EQ(run(find_executable("tool", at("first") + ":" + at("second"), base_)), "second\n");
}

}  // namespace
}  // namespace riruza
