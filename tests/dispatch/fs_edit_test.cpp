// fs.edit through the router, on real files.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "../support/file_faults.hpp"
#include "dispatch_fixture.hpp"
#include "ops/fs_ops.hpp"

namespace riruza::test {
namespace {

namespace fs = std::filesystem;

// One operation in the wire form that fs.edit expects; a test adds optional flags to the returned
// object.
Json replace(const std::string& search, const std::string& with) {
  return {{"editType", "searchReplace"}, {"searchReplace_search", search}, {"searchReplace_replace", with}};
}

class FsEditTest : public DatasourceTest {
 protected:
  // Goes through ok(), so the request as a whole has to succeed. An operation that matches nothing
  // still does, and shows up in the returned fields instead.
  Json edit(const std::string& path, Json operations, Json options = Json::object()) {
    return ok("fs.edit", {{"path", path}, {"operations", std::move(operations)}, {"options", std::move(options)}});
  }
};

TEST_F(FsEditTest, OneMatchingOperation) {
  fs::create_directories(at("docs"));
  write_file(at("docs/a.md"), "hello world");
  Json r = edit("docs/a.md", {replace("world", "there")});
  EXPECT_EQ(read_file(at("docs/a.md")), "hello there");
  // The same result object is expected in both operationResults and successfulOperations. The
  // index counts from 0, the message from 1.
  Json result = {{"editType", "searchReplace"},
                 {"message", "\nOperation 1 completed successfully"},
                 {"operationIndex", 0},
                 {"status", "success"},
                 {"success", true},
                 {"warnings", Json::array()}};
  // Read after the edit, so the time in the reply must be that of the file as written, in the
  // format of the shared helper.
  struct stat st {};
  ASSERT_EQ(::stat(at("docs/a.md").c_str(), &st), 0);
  std::string when = fs_ops::modified_time_text(st);
  // The whole reply is compared, so an added or missing field fails the test. "hello there" has 11
  // bytes, which is the value of bytesWritten and of both size fields.
  EXPECT_EQ(r, (Json{{"success", true},
                     {"allOperationsSucceeded", true},
                     {"allOperationsFailed", false},
                     {"unsupportedOperations", 0},
                     {"operationResults", {result}},
                     {"successfulOperations", {result}},
                     {"failedOperations", Json::array()},
                     {"warningOperations", Json::array()},
                     {"skippedOperations", Json::array()},
                     {"isNewResource", false},
                     {"bytesWritten", 11},
                     {"size", 11},
                     {"lastModified", when},
                     {"metadata",
                      {{"type", "file"},
                       {"uri", "file:./docs/a.md"},
                       {"mimeType", "text/markdown"},
                       {"contentType", "text"},
                       {"size", 11},
                       {"lastModified", when}}}}));
}

TEST_F(FsEditTest, AnOperationThatMatchesNothingStillWritesTheFileBack) {
  write_file(at("a.txt"), "abc");
  ASSERT_EQ(::chmod(at("a.txt").c_str(), 0644), 0);
  // Sets the file's time to 1000 seconds after the epoch, which is 00:16:40 on 1 January 1970. The
  // last check would find this same text if the file had not been written again.
  struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("a.txt").c_str(), old_times, 0), 0);
  Json r = edit("a.txt", {replace("zzz", "y")});
  EXPECT_EQ(read_file(at("a.txt")), "abc");
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["allOperationsFailed"], true);
  ASSERT_EQ(r["operationResults"].size(), 1u);
  // One result is filed under two headings: a search without a match has the status "warning" and
  // also counts as failed.
  EXPECT_EQ(r["failedOperations"], r["operationResults"]);
  EXPECT_EQ(r["warningOperations"], r["operationResults"]);
  EXPECT_EQ(r["operationResults"][0]["status"], "warning");
  // Written back: the time moved on from the one set above.
  EXPECT_NE(r["lastModified"], "1970-01-01T00:16:40+00:00");
}

TEST_F(FsEditTest, NoOperationsSucceedsAndFailsAllAtOnce) {
  write_file(at("a.txt"), "abc");
  Json r = edit("a.txt", Json::array());
  // With no operations, "all succeeded" and "all failed" are both true, since neither has a
  // counterexample. The text is still written back, hence the 3 bytes.
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["allOperationsSucceeded"], true);
  EXPECT_EQ(r["allOperationsFailed"], true);
  EXPECT_EQ(r["bytesWritten"], 3);
  EXPECT_EQ(read_file(at("a.txt")), "abc");
}

TEST_F(FsEditTest, UnsupportedOperationsAreCountedAndLeftOut) {
  write_file(at("a.txt"), "a");
  // The second operation has no editType and is still run as a search and replace; the first names
  // a type that is not supported.
  Json r = edit("a.txt", {{{"editType", "insert"}}, {{"searchReplace_search", "a"}, {"searchReplace_replace", "b"}}});
  EXPECT_EQ(r["unsupportedOperations"], 1);
  ASSERT_EQ(r["operationResults"].size(), 1u);
  // Indexes are given after unsupported operations are left out: the second one sent becomes index
  // 0 and "Operation 1".
  EXPECT_EQ(r["operationResults"][0]["operationIndex"], 0);
  EXPECT_EQ(r["operationResults"][0]["message"], "\nOperation 1 completed successfully");
  EXPECT_EQ(read_file(at("a.txt")), "b");
}

TEST_F(FsEditTest, FlagsCountOnlyAsBooleans) {
  write_file(at("a.txt"), "Abc abc");
  Json op = replace("abc", "x");
  // Neither the string "false" nor the number 1 is a boolean, so both flags are ignored and the
  // search stays case-sensitive. It skips "Abc" and changes the second word. Taken as false, the
  // string would have let "Abc" match.
  op["searchReplace_caseSensitive"] = "false";
  op["searchReplace_replaceAll"] = 1;
  edit("a.txt", {op});
  EXPECT_EQ(read_file(at("a.txt")), "Abc x");
  op["searchReplace_caseSensitive"] = false;
  op["searchReplace_replaceAll"] = true;
  write_file(at("a.txt"), "Abc abc");
  edit("a.txt", {op});
  EXPECT_EQ(read_file(at("a.txt")), "x x");
  // An element that is not an object is a search for "", refused on an existing file.
  Json r = edit("a.txt", {"x"});
  EXPECT_EQ(r["operationResults"][0]["status"], "warning");
}

TEST_F(FsEditTest, CreatingAMissingFile) {
  // For a missing file, an empty search makes the replacement the new content. The folders above
  // the file are created too.
  Json r = edit("new/dir/a.txt", {replace("", "hello")}, {{"createIfMissing", true}});
  EXPECT_EQ(read_file(at("new/dir/a.txt")), "hello");
  EXPECT_EQ(r["isNewResource"], true);
  EXPECT_EQ(r["bytesWritten"], 5);

  // The search finds nothing in a file that does not exist, yet the file is created, empty.
  r = edit("empty.txt", {replace("x", "y")}, {{"createIfMissing", true}});
  EXPECT_TRUE(fs::exists(at("empty.txt")));
  EXPECT_EQ(read_file(at("empty.txt")), "");
  EXPECT_EQ(r["bytesWritten"], 0);
  EXPECT_EQ(r["isNewResource"], true);
}

// A write-back that fails part way (at a file-size limit, as on a full disk) leaves the old text
// whole; a new file in new folders leaves no file behind (the folders stay).
TEST_F(FsEditTest, AFailedWriteBackKeepsTheOldText) {
  // The old text has 2004 bytes and fits under the limit of 3000. Replacing the 4-byte mark with
  // 4000 bytes gives 6000, so the write must fail. The new file's 4000 bytes are over the limit as
  // well.
  const std::string old_text = std::string(1000, 'o') + "MARK" + std::string(1000, 'o');
  write_file(at("notes.txt"), old_text);
  const std::string filler(4000, 'n');
  {
    FileSizeLimit limit(3000);
    EXPECT_EQ(err("fs.edit", {{"path", "notes.txt"}, {"operations", {replace("MARK", filler)}}}),
              (DispatchError{"notes.txt could not be written: the file is too large", -32054}));
    EXPECT_EQ(err("fs.edit", {{"path", "new/dir/a.txt"},
                              {"operations", {replace("", filler)}},
                              {"options", {{"createIfMissing", true}}}}),
              (DispatchError{"new/dir/a.txt could not be written: the file is too large", -32054}));
  }
  EXPECT_EQ(read_file(at("notes.txt")), old_text);
  // An exact set of names also shows that no partial or temporary file was left beside the old
  // one.
  EXPECT_EQ(names_in(root()), (std::set<std::string>{"new", "notes.txt"}));
  EXPECT_EQ(names_in(at("new/dir")), std::set<std::string>{});
}

TEST_F(FsEditTest, Refusals) {
  // The bytes 0x89 and 0xff are not valid UTF-8 here, which is what makes the file count as not
  // being text.
  write_file(at("photo.png"), std::string("\x89PNG\r\n\x1a\n\xff", 9));
  fs::create_directories(at("sub"));
  struct Case {
    Json params;
    std::int32_t code;
    std::string message;
  };
  // The string "true" does not switch createIfMissing on, so that file stays missing. Without a
  // path the request means the root folder itself, and the message then starts with a space where
  // the name would be.
  const std::vector<Case> cases = {
      {{{"path", "missing.txt"}, {"operations", {replace("", "x")}}}, -32050, "Resource not found: missing.txt"},
      {{{"path", "missing.txt"}, {"options", {{"createIfMissing", "true"}}}}, -32050, "Resource not found: missing.txt"},
      {{{"path", "photo.png"}}, -32053, "photo.png is not a text file, so it was not edited"},
      {{{"path", "sub"}}, -32053, "sub could not be read, so it was not edited (it is a folder, not a file)"},
      {{{"path", ".git/config"}, {"options", {{"createIfMissing", true}}}}, -32051,
       "'.git/config' is part of git's own data (.git), which cannot be changed"},
      {Json::object(), -32053, " could not be read, so it was not edited (it is a folder, not a file)"},
      {{{"path", "../x"}}, -32051, "Path '../x' escapes datasource root '" + root().string() + "'"},
  };
  for (const auto& c : cases) {
    auto e = err("fs.edit", c.params);
    EXPECT_EQ(e, (DispatchError{c.message, c.code})) << c.params.dump();
  }
  // The refusals must leave nothing behind: no new file, no .git folder, and the picture still at
  // its 9 bytes.
  EXPECT_FALSE(fs::exists(at("missing.txt")));
  EXPECT_FALSE(fs::exists(at(".git")));
  EXPECT_EQ(read_file(at("photo.png")).size(), 9u);
}

TEST_F(FsEditTest, CreatingAFileNeedsWriteAsWell) {
  // "edit" covers changing a file that exists; creating one also takes "write". The refusal must
  // come before the file is made, as the check for new.txt shows.
  grant({"edit", "read"});
  auto e = err("fs.edit", {{"path", "new.txt"}, {"options", {{"createIfMissing", true}}}});
  EXPECT_EQ(e, (DispatchError{"Capability 'write' not allowed for datasource 'ds1'", -32051}));
  EXPECT_FALSE(fs::exists(at("new.txt")));
  // An existing file is edited with "edit" alone.
  write_file(at("old.txt"), "a");
  EXPECT_TRUE(dispatch("fs.edit", {{"path", "old.txt"}, {"operations", {replace("a", "b")}}}).ok());
  EXPECT_EQ(read_file(at("old.txt")), "b");
}

}  // namespace
}  // namespace riruza::test
