/*
 * Exercises the device policy's load, save and query calls, mostly against real files in a
 * temporary folder that each test owns. A load test writes bytes, calls load_device_policy and
 * compares the resulting value or the whole error text, so wording and position are part of the
 * contract. A save test calls save_device_policy and then looks at the bytes, the reloaded policy
 * and the names left in the folder. The outcome of a save also depends on what was at the path
 * before it, so the order of writes and saves within a test matters. The last two tests need no
 * file.
 */
#include "access/device_policy_file.hpp"

#include <gtest/gtest.h>

#include <set>

#include "../support/file_faults.hpp"
#include "../support/log_capture.hpp"
#include "../support/test_support.hpp"

namespace riruza {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// The initialisers fill the members by position: root paths, allowed commands, capabilities, path
// additions. Reordering the struct's members would change what this and the tables below mean. The
// value is spelled out apart from default_policy(), so a change to the built-in default fails the
// tests.
const DevicePolicy kDefault{{}, {}, {"read", "list", "search"}, {}};

TEST(DevicePolicy, DefaultAllowsOnlyReadingListingAndSearching) {
  EXPECT_EQ(DevicePolicy::default_policy(), kDefault);
  // A plain DevicePolicy{} already carries the three capabilities, so code that builds one and
  // sets a few fields starts from the default and not from an empty permission set.
  EXPECT_EQ(DevicePolicy{}, kDefault);
}

TEST(DevicePolicyFile, MissingFileGivesTheDefaultAndIsNotCreated) {
  TempDir dir;
  // The second path has no parent folders either. Both cases load as the default, and the exists()
  // check fails if a load ever writes that default to disk.
  for (auto path : {dir / "device-policy.json", dir / "no/such/folder/device-policy.json"}) {
    auto loaded = load_device_policy(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    EXPECT_EQ(*loaded, kDefault);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // A dangling link has no metadata either.
  std::filesystem::create_symlink(dir / "gone.json", dir / "link.json");
  // Following the link ends at a name that does not exist, which counts as a missing file and not
  // as a read error.
  EXPECT_EQ(*load_device_policy(dir / "link.json"), kDefault);
}

TEST(DevicePolicyFile, ReadingTable) {
  struct Case {
    std::string text;
    std::string error;  // empty: loads
    // Compared only in rows whose error is empty; the failing rows leave it at its default.
    DevicePolicy expected{};
  };
  // An absent field takes its default while a present one replaces it: {} keeps three
  // capabilities, {"capabilities":[]} has none. An array fills the fields by position, so
  // [[],["ls"]] sets the commands and leaves the capabilities at their default. Unknown keys are
  // skipped with their contents, but null for a known field is an error. The column is the last
  // byte read: in {"rootPaths":null} the key and colon take 13 bytes, so null ends at column 17.
  const Case cases[] = {
      {"{}", "", kDefault},
      {R"({"rootPaths":[{"path":"/srv"}]})", "", {{{"/srv", false, false}}, {}, {"read", "list", "search"}, {}}},
      {R"({"rootPaths":[{"path":"/a","followSymlinks":true,"readOnly":true,"note":1},["/b"],["/c",true],["/d",false,true]],
           "allowedCommands":["git","make"],"capabilities":["read","write"],"pathAdditions":["/opt/bin"],"extra":null})",
       "",
       {{{"/a", true, true}, {"/b", false, false}, {"/c", true, false}, {"/d", false, true}},
        {"git", "make"},
        {"read", "write"},
        {"/opt/bin"}}},
      {R"({"capabilities":[]})", "", {{}, {}, {}, {}}},
      {R"([[],["ls"]])", "", {{}, {"ls"}, {"read", "list", "search"}, {}}},
      {R"([[],[],[],["/usr/local/sbin"]])", "", {{}, {}, {}, {"/usr/local/sbin"}}},
      {"[]", "", kDefault},
      {R"({"allowedCommands":["git","git"],"unknown":{"rootPaths":5}})", "", {{}, {"git", "git"}, kDefault.capabilities, {}}},
      {R"({"capabilities":null})",
       "Failed to parse device policy file: invalid type: null, expected a sequence at line 1 column 20"},
      {R"({"rootPaths":null})",
       "Failed to parse device policy file: invalid type: null, expected a sequence at line 1 column 17"},
      {R"({"rootPaths":[],"allowedCommands":[],"rootPaths":[]})",
       "Failed to parse device policy file: duplicate field `rootPaths` at line 1 column 48"},
      {"{\n  \"rootPaths\": [\n    {\"readOnly\": true}\n  ]\n}",
       "Failed to parse device policy file: missing field `path` at line 3 column 22"},
      {R"({"rootPaths":[{"path":"/a","path":"/b"}]})",
       "Failed to parse device policy file: duplicate field `path` at line 1 column 33"},
      {R"({"rootPaths":[{"path":5}]})",
       "Failed to parse device policy file: invalid type: integer `5`, expected path string at line 1 column 23"},
      {R"({"rootPaths":[{"path":"/a","readOnly":"yes"}]})",
       "Failed to parse device policy file: invalid type: string \"yes\", expected a boolean at line 1 column 43"},
      {R"({"rootPaths":["/a"]})",
       "Failed to parse device policy file: invalid type: string \"/a\", expected struct RootPathOption at line 1 "
       "column 18"},
      {R"({"rootPaths":[[]]})",
       "Failed to parse device policy file: invalid length 0, expected struct RootPathOption with 3 elements at line "
       "1 column 16"},
      {R"({"rootPaths":[["/a",true,false,1]]})",
       "Failed to parse device policy file: invalid length 4, expected fewer elements in array at line 1 column 33"},
      {R"({"allowedCommands":["git",1]})",
       "Failed to parse device policy file: invalid type: integer `1`, expected a string at line 1 column 27"},
      {R"({"pathAdditions":"/opt/bin"})",
       "Failed to parse device policy file: invalid type: string \"/opt/bin\", expected a sequence at line 1 column "
       "27"},
      {R"([[],[],[],[],[]])",
       "Failed to parse device policy file: invalid length 5, expected fewer elements in array at line 1 column 16"},
      {"\"policy\"",
       "Failed to parse device policy file: invalid type: string \"policy\", expected struct DevicePolicy at line 1 "
       "column 8"},
      {"true", "Failed to parse device policy file: invalid type: boolean `true`, expected struct DevicePolicy at "
               "line 1 column 4"},
      {"", "Failed to parse device policy file: EOF while parsing a value at line 1 column 0"},
      {"{} {}", "Failed to parse device policy file: trailing characters at line 1 column 4"},
      {"{}\n\nx", "Failed to parse device policy file: trailing characters at line 3 column 1"},
      {"{\"rootPaths\":[}", "Failed to parse device policy file: expected value at line 1 column 15"},
  };
  TempDir dir;
  auto path = dir / "device-policy.json";
  for (const auto& c : cases) {
    write_file(path, c.text);
    auto loaded = load_device_policy(path);
    if (c.error.empty()) {
      // ASSERT leaves the test on failure, so the value is not dereferenced when there is none;
      // the rows after a failing one do not run.
      ASSERT_TRUE(loaded.ok()) << c.text << ": " << loaded.error().to_string();
      EXPECT_EQ(*loaded, c.expected) << c.text;
    } else {
      ASSERT_FALSE(loaded.ok()) << c.text;
      // The kind separates text that was read but not understood from a file that could not be
      // read as text, which ReadFailures covers.
      EXPECT_EQ(loaded.error().kind, DevicePolicyError::Kind::Parse) << c.text;
      EXPECT_EQ(loaded.error().to_string(), c.error) << c.text;
    }
  }
}

TEST(DevicePolicyFile, ReadFailures) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  // The byte \xe9 opens a three-byte UTF-8 sequence, but a quote follows it, so the text is
  // invalid. This is reported as Read and not Parse, with no line or column.
  write_file(dir / "latin1.json", "{\"allowedCommands\":[\"caf\xe9\"]}");
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {dir / "folder", "Failed to read device policy file: Is a directory (os error 21)"},
      {dir / "latin1.json", "Failed to read device policy file: stream did not contain valid UTF-8"},
  };
  for (const auto& [path, text] : cases) {
    auto loaded = load_device_policy(path);
    ASSERT_FALSE(loaded.ok()) << path;
    EXPECT_EQ(loaded.error().kind, DevicePolicyError::Kind::Read);
    EXPECT_EQ(loaded.error().to_string(), text);
  }
}

// Root reads every file, so the load runs in a child that gives up its privileges first.
TEST(DevicePolicyFileDeathTest, UnreadableFileIsAReadError) {
  TempDir dir;
  // The execute bit for others lets the unprivileged child pass through this folder, so the
  // refusal comes from the file's own mode.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  auto path = dir / "device-policy.json";
  write_file(path, "{}");
  // With no permission bits even the owner is refused, so a run that is not root needs no change
  // of identity.
  std::filesystem::permissions(path, std::filesystem::perms::none);
  // The fast style forks the child from this point, with the folder and file already set up, where
  // the threadsafe style would run the test again from its start.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The group is changed before the user, because a process that has given up user 0 may no longer
  // change its group. Exit code 0 means the expected error text, 1 means some other result, which
  // is printed to stderr.
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) {
          // A code of its own tells a failed drop of privileges from a wrong load result. _Exit
          // runs no destructors, so the child does not delete the folder that the parent still
          // owns.
          std::_Exit(3);
        }
        auto loaded = load_device_policy(path);
        std::string got = loaded.ok() ? "loaded" : loaded.error().to_string();
        std::fprintf(stderr, "%s\n", got.c_str());
        std::_Exit(got == "Failed to read device policy file: Permission denied (os error 13)" ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(DevicePolicyFile, SavesByteExactInDeclarationOrder) {
  TempDir dir;
  // Three levels of folders do not exist yet, so the save has to create them.
  auto path = dir / "not/yet/there/device-policy.json";
  ASSERT_TRUE(save_device_policy(path, kDefault).ok());
  // Empty lists stay on one line, the indent is two spaces, and no newline follows the last brace.
  EXPECT_EQ(read_file(path),
            "{\n  \"rootPaths\": [],\n  \"allowedCommands\": [],\n  \"capabilities\": [\n    \"read\",\n    \"list\",\n"
            "    \"search\"\n  ],\n  \"pathAdditions\": []\n}");
  EXPECT_EQ(*load_device_policy(path), kDefault);

  // The empty capabilities list must be written out as []. Left out of the file, it would load as
  // read, list and search and so widen the policy.
  DevicePolicy full{{{"/home/u/src", true, false}, {"/srv/\"data\"", false, true}},
                    {"git", "npm test"},
                    {},
                    {"/opt/tools/bin"}};
  ASSERT_TRUE(save_device_policy(path, full).ok());
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"rootPaths\": [\n"
            "    {\n"
            "      \"path\": \"/home/u/src\",\n"
            "      \"followSymlinks\": true,\n"
            "      \"readOnly\": false\n"
            "    },\n"
            "    {\n"
            "      \"path\": \"/srv/\\\"data\\\"\",\n"
            "      \"followSymlinks\": false,\n"
            "      \"readOnly\": true\n"
            "    }\n"
            "  ],\n"
            "  \"allowedCommands\": [\n"
            "    \"git\",\n"
            "    \"npm test\"\n"
            "  ],\n"
            "  \"capabilities\": [],\n"
            "  \"pathAdditions\": [\n"
            "    \"/opt/tools/bin\"\n"
            "  ]\n"
            "}");
  // The round trip covers the escaped quotes in a path, a command containing a space and the empty
  // capabilities list.
  EXPECT_EQ(*load_device_policy(path), full);
}

TEST(DevicePolicyFile, SavingReplacesTheWholeFile) {
  TempDir dir;
  auto path = dir / "device-policy.json";
  // The old file is far longer than the new one and loads, since leading spaces are valid JSON, so
  // no copy of it is set aside.
  write_file(path, std::string(4096, ' ') + "{\"allowedCommands\":[\"rm\"]}");
  ASSERT_TRUE(save_device_policy(path, kDefault).ok());
  EXPECT_EQ(*load_device_policy(path), kDefault);
  // The size is checked as well as the value, because a load accepts surrounding white space and
  // would not notice padding left from the old file.
  EXPECT_EQ(read_file(path).size(), std::string("{\n  \"rootPaths\": [],\n  \"allowedCommands\": [],\n  "
                                                "\"capabilities\": [\n    \"read\",\n    \"list\",\n    \"search\"\n"
                                                "  ],\n  \"pathAdditions\": []\n}")
                                        .size());
}

TEST(DevicePolicyFile, SaveFailuresDisplayAsReadErrors) {
  TempDir dir;
  write_file(dir / "file", "x");
  std::filesystem::create_directory(dir / "folder");
  // In the first case a regular file stands where a folder is needed; in the second the target
  // itself is a folder. Both failures belong to saving, yet carry the Read kind and its text.
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {dir / "file/cfg/device-policy.json", "Failed to read device policy file: Not a directory (os error 20)"},
      {dir / "folder", "Failed to read device policy file: Is a directory (os error 21)"},
  };
  for (const auto& [path, text] : cases) {
    auto saved = save_device_policy(path, kDefault);
    ASSERT_FALSE(saved.ok()) << path;
    EXPECT_EQ(saved.error().kind, DevicePolicyError::Kind::Read);
    EXPECT_EQ(saved.error().to_string(), text);
  }
}

// A save that fails part way (at a file-size limit, as on a full disk) leaves the saved policy whole:
// an empty or short file would give the default policy at the next start, and lose the roots at
// the save after it.
TEST(DevicePolicyFile, AFailedSaveKeepsTheSavedPolicy) {
  TempDir dir;
  auto path = dir / "device-policy.json";
  const DevicePolicy mine{{{"/home/u/src", false, false}}, {"git"}, {"read", "write"}, {}};
  ASSERT_TRUE(save_device_policy(path, mine).ok());
  {
    // The default policy takes 131 bytes as saved, so a limit of 60 stops the write part way. The
    // first save ran before the limit, and the block ends the limit's lifetime before the checks
    // below.
    test::FileSizeLimit limit(60);
    auto saved = save_device_policy(path, kDefault);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().to_string(), "Failed to read device policy file: File too large (os error 27)");
  }
  auto loaded = load_device_policy(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(*loaded, mine);
  // The failed save must also leave no partial or temporary file beside the policy.
  EXPECT_EQ(test::names_in(dir.path()), std::set<std::string>{"device-policy.json"});
}

// A file that does not load gives the default policy at start; the save that replaces it first keeps
// its bytes beside it, so that the roots written in it by hand are not lost, and says where.
TEST(DevicePolicyFile, SavingOverAFileThatDoesNotLoadKeepsItsBytesBesideIt) {
  // The four ways not to load are broken JSON, valid JSON with a wrong type, invalid UTF-8 and no
  // bytes at all. The empty file counts too, so its copy is expected with zero bytes.
  const std::string cases[] = {
      R"({"rootPaths":[{"path":"/home/u/src"}],)",
      R"({"rootPaths":[{"path":"/home/u/src"}],"capabilities":null})",
      std::string("{\"rootPaths\":[{\"path\":\"/home/u/caf\xe9\"}]}"),
      "",
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes);
    TempDir dir;
    auto path = dir / "device-policy.json";
    write_file(path, bytes);
    ASSERT_FALSE(load_device_policy(path).ok());
    // Capture starts after the load above, so the count below covers what the save and the later
    // load log.
    test::LogCapture logs;
    ASSERT_TRUE(save_device_policy(path, kDefault).ok());
    EXPECT_EQ(*load_device_policy(path), kDefault);
    auto names = test::names_in(dir.path());
    ASSERT_EQ(names.size(), 2u);
    // The end of the kept file's name is not fixed, so the copy is found by removing the one known
    // name from the two.
    names.erase("device-policy.json");
    const std::string kept = *names.begin();
    EXPECT_TRUE(kept.starts_with("device-policy.json.unreadable-")) << kept;
    EXPECT_EQ(read_file(dir / kept), bytes);
    // The warning has to name the full path of the copy, since that is how the user finds it.
    auto warned = logs.with({" WARN ", (dir / kept).string()});
    EXPECT_EQ(warned.size(), 1u) << ::testing::PrintToString(logs.lines());
  }
}

// Nothing is kept where the file loaded or was missing.
TEST(DevicePolicyFile, SavingOverAFileThatLoadsKeepsNothing) {
  TempDir dir;
  auto path = dir / "device-policy.json";
  test::LogCapture logs;
  ASSERT_TRUE(save_device_policy(path, kDefault).ok());
  // The second save meets a file that loads and holds a root. It is replaced without a copy,
  // because its contents were readable.
  write_file(path, R"({"rootPaths":[{"path":"/srv"}]})");
  ASSERT_TRUE(save_device_policy(path, kDefault).ok());
  EXPECT_EQ(test::names_in(dir.path()), std::set<std::string>{"device-policy.json"});
  EXPECT_EQ(logs.lines(), std::vector<std::string>{});
}

TEST(DevicePolicy, CommandAllowedComparesBytes) {
  DevicePolicy policy;
  // An empty command list allows nothing; it does not mean that there is no limit.
  EXPECT_FALSE(policy.command_allowed("git"));
  policy.allowed_commands = {"make", "git"};
  // The whole string must match one entry, so a different case, a surrounding space, a full path
  // and the prefix "gi" are all refused.
  const std::pair<std::string, bool> cases[] = {
      {"git", true}, {"make", true}, {"Git", false}, {"git ", false}, {" git", false},
      {"/usr/bin/git", false}, {"", false}, {"gi", false},
  };
  for (const auto& [command, allowed] : cases) EXPECT_EQ(policy.command_allowed(command), allowed) << command;
}

TEST(DevicePolicy, RootPathAsSentToTheHub) {
  // The keys come out in alphabetical order and without spaces, unlike the saved file, which puts
  // path first.
  EXPECT_EQ(root_path_to_json(RootPathOption{"/srv", true, false}).dump(),
            R"({"followSymlinks":true,"path":"/srv","readOnly":false})");
}

}  // namespace
}  // namespace riruza
