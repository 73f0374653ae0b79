// The router: the method table, the check before any param is read, and how failures become codes.
#include <filesystem>

#include "../support/log_capture.hpp"
#include "dispatch_fixture.hpp"

namespace riruza::test {
namespace {

namespace fs = std::filesystem;

class DispatchTest : public DatasourceTest {};

// The grant is emptied first, so a capability check made before the method lookup would answer
// -32051 instead of -32050.
TEST_F(DispatchTest, MethodsOutsideTheTableAreUnknownWhateverTheGrant) {
  grant({});
  // Names must match exactly: another case or a stray space makes a method unknown. device.browse
  // is in the list because the connection-scoped handler answers it, not the router.
  for (std::string method : {"fs.find", "FS.READ", "fs.read ", " fs.read", "fs.Read", "", "device.browse",
                             "device.policy", "git.stageandcommit"}) {
    auto e = err(method, Json::object());
    EXPECT_EQ(e.code, -32050) << method;
    EXPECT_EQ(e.message, "Unknown method: " + method);
  }
}

TEST_F(DispatchTest, EachMethodNeedsItsCapabilityBeforeAnyParamIsRead) {
  struct Case {
    std::string method;
    std::string capability;
  };
  // Two rows do not follow from the method's name: fs.suggestResources goes with "list" and
  // git.stageAndCommit with "write".
  const std::vector<Case> cases = {
      {"fs.read", "read"},     {"fs.list", "list"},       {"fs.write", "write"},
      {"fs.delete", "delete"}, {"fs.move", "move"},       {"fs.search", "search"},
      {"fs.suggestResources", "list"}, {"fs.edit", "edit"}, {"fs.execute", "execute"},
      {"git.stageAndCommit", "write"},
  };
  for (const auto& c : cases) {
    // Granting everything but the one capability shows that no other can stand in for it.
    std::vector<std::string> all_but_one;
    for (const auto& word : kAllCapabilities) {
      if (word != c.capability) all_but_one.push_back(word);
    }
    // grant() replaces the whole "ds1" entry, so nothing carries over from the previous round.
    grant(all_but_one);
    // Params that every body would refuse: the refusal must come first.
    auto e = err(c.method, Json("not an object"));
    EXPECT_EQ(e.code, -32051) << c.method;
    EXPECT_EQ(e.message, "Capability '" + c.capability + "' not allowed for datasource 'ds1'") << c.method;
  }
}

TEST_F(DispatchTest, OneCapabilityIsEnoughForItsMethods) {
  grant({"write"});
  write_file(at("f.txt"), "x");
  // git.stageAndCommit is allowed by "write" alone: it reaches its params reader.
  auto e = err("git.stageAndCommit", Json::object());
  // -32054 comes from the params reader, which is reached only after the capability check has
  // passed; a refusal there would have been -32051.
  EXPECT_EQ(e.code, -32054);
  EXPECT_EQ(e.message, "Invalid git.stageAndCommit params: missing field `changedResources`");
  // fs.suggestResources is a kind of listing: "list" alone allows it.
  grant({"list"});
  EXPECT_TRUE(dispatch("fs.suggestResources", {{"query", "f"}}).ok());
}

TEST_F(DispatchTest, ExecuteChecksTheCommandBeforeItsFolderOrArguments) {
  allow_command("echo");
  // The cwd is bad as well, but a cwd that escapes the root is reported with -32052. Getting
  // -32051 and the command's name shows which check runs first.
  auto e = err("fs.execute", {{"operation", {{"command", "rm"}, {"cwd", "../.."}, {"args", {"-rf", "/"}}}}});
  EXPECT_EQ(e.code, -32051);
  EXPECT_EQ(e.message, "Command 'rm' not allowed for datasource 'ds1'");
  // Without an operation the empty command is checked.
  e = err("fs.execute", Json::object());
  EXPECT_EQ(e.message, "Command '' not allowed for datasource 'ds1'");
  // Granted but not allowed by the device policy.
  allow_list.entries["ds1"].allowed_commands.push_back("ls");
  e = err("fs.execute", {{"operation", {{"command", "ls"}}}});
  EXPECT_EQ(e.message, "Command 'ls' not allowed for datasource 'ds1'");
}

// Walks through the refusals in turn: a disabled source, a root outside the policy's roots, and a
// policy root that takes writing away.
TEST_F(DispatchTest, GrantAndCeilingRefusalsHaveTheirTexts) {
  allow_list.entries["ds1"].disabled = true;
  allow_list.entries["ds1"].disabled_reason = "paused by admin";
  EXPECT_EQ(err("fs.read", Json::object()).message, "Datasource 'ds1' is disabled: paused by admin");
  // The new entry that grant() builds also clears the disabled flag set above; otherwise the next
  // check would meet that refusal again.
  grant(kAllCapabilities);
  policy.root_paths = {RootPathOption{(tmp / "elsewhere").string(), false, false}};
  EXPECT_EQ(err("fs.read", Json::object()).message, "Datasource 'ds1' root is outside the device's rootPaths ceiling");
  // With the third field set, "write" is refused in the same words as a missing grant, although
  // both the grant and policy.capabilities still list it. Reading goes on working.
  policy.root_paths = {RootPathOption{tmp.path().string(), false, true}};
  EXPECT_EQ(err("fs.write", {{"path", "x"}}).message, "Capability 'write' not allowed for datasource 'ds1'");
  EXPECT_TRUE(dispatch("fs.read", Json::object()).ok());
}

// A refused path gives -32051 in both tables tried and keeps its own sentence, without the verb.
// For a denied permission the table picks the code: -32053 for reading, -32054 for changing,
// -32055 for moving.
TEST(FsErrorReport, CodesAndSentencesByVariantAndTable) {
  FsOpError refused(AllowListError{AllowListError::PathEscapesRoot{"../x", "/r"}});
  FsOpError missing = FsOpError::from(IoError::os(ENOENT));
  FsOpError denied = FsOpError::from(IoError::os(EACCES));
  struct Case {
    // Points at the errors declared above, which are shared between rows and must outlive the
    // list.
    const FsOpError* error;
    FsCodeTable table;
    std::string verb;
    std::int32_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {&refused, FsCodeTable::Reading, "read", -32051, "Path '../x' escapes datasource root '/r'"},
      {&refused, FsCodeTable::Moving, "moved to b", -32051, "Path '../x' escapes datasource root '/r'"},
      {&missing, FsCodeTable::Changing, "deleted", -32050, "Resource not found: a/b.txt"},
      {&denied, FsCodeTable::Reading, "read", -32053, "a/b.txt could not be read: permission denied"},
      {&denied, FsCodeTable::Changing, "deleted", -32054, "a/b.txt could not be deleted: permission denied"},
      {&denied, FsCodeTable::Moving, "moved to c", -32055, "a/b.txt could not be moved to c: permission denied"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fs_error_code(c.table, *c.error), c.code) << c.message;
    EXPECT_EQ(fs_error_message("a/b.txt", c.verb, *c.error), c.message);
  }
}

// An edit that fails while reading has its own sentences, which say that the file was not edited.
// A missing file and a path outside the root keep their general wording.
TEST(FsErrorReport, EditReadErrors) {
  LogCapture capture;
  struct Case {
    FsOpError error;
    std::int32_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {FsOpError::from(IoError::wrapping(IoErrorKind::InvalidData, "stream did not contain valid UTF-8")), -32053,
       "a.md is not a text file, so it was not edited"},
      {FsOpError::from(IoError::os(EACCES)), -32053, "a.md could not be read, so it was not edited (permission denied)"},
      {FsOpError::from(IoError::os(ENOENT)), -32050, "Resource not found: a.md"},
      {FsOpError(AllowListError{AllowListError::PathEscapesRoot{"a.md", "/r"}}), -32051,
       "Path 'a.md' escapes datasource root '/r'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edit_read_error("a.md", c.error), (DispatchError{c.message, c.code}));
  }
  // Each call logs one warning, even for a missing file or a refused path, so the count equals the
  // number of cases.
  EXPECT_EQ(capture.with({"WARN", "fs operation failed", "method=fs.edit", "path=a.md"}).size(), cases.size());
}

// The second field of a root option decides. The answer falls back to false for an unknown source
// or one that no policy root covers.
TEST_F(DispatchTest, FollowSymlinksComesFromTheCeilingRootOfTheSource) {
  EXPECT_FALSE(resolve_follow_symlinks(allow_list, policy, "ds1"));
  policy.root_paths = {RootPathOption{tmp.path().string(), true, false}};
  EXPECT_TRUE(resolve_follow_symlinks(allow_list, policy, "ds1"));
  EXPECT_FALSE(resolve_follow_symlinks(allow_list, policy, "unknown"));
  // The deeper root decides.
  policy.root_paths.push_back(RootPathOption{root().string(), false, false});
  EXPECT_FALSE(resolve_follow_symlinks(allow_list, policy, "ds1"));
  policy.root_paths = {RootPathOption{(tmp / "other").string(), true, false}};
  EXPECT_FALSE(resolve_follow_symlinks(allow_list, policy, "ds1"));
}

}  // namespace
}  // namespace riruza::test
