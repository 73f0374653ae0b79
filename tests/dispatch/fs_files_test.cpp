// fs.read, fs.write, fs.delete and fs.move through the router, on real files.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "../access/containment_tree.hpp"
#include "../support/file_faults.hpp"
#include "../support/log_capture.hpp"
#include "access/safe_path.hpp"
#include "dispatch_fixture.hpp"
#include "ops/fs_ops.hpp"
#include "dispatch/request_task.hpp"
#include "util/base64.hpp"

namespace riruza::test {
namespace {

namespace fs = std::filesystem;

// The explicit length keeps the three NUL bytes, at which a plain C string would end: 8 signature
// bytes, 4 length bytes, 4 for IHDR and the final 0xFF make 17. Neither 0x89 at the start nor 0xFF
// at the end is valid UTF-8 there, so a read has to answer in base64.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff", 17);

// Formats the time with the formatter from fs_ops, so comparisons show that a reply carries this
// file's time, not that the format itself is right. stat follows links, so a link gives its
// target's time.
std::string mtime_text(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return fs_ops::modified_time_text(st);
}

// One request that must fail, with the exact code and the whole message it must answer.
struct Refusal {
  std::string method;
  Json params;
  std::int32_t code;
  std::string message;
};

class FsFilesTest : public DatasourceTest {
 protected:
  // The cases run in order on the same tree, and a mismatch does not stop the rest. A case that
  // wrongly succeeds can therefore change what the later ones meet, so look at the first failure
  // first.
  void expect_refusals(const std::vector<Refusal>& cases) {
    for (const auto& c : cases) {
      auto e = err(c.method, c.params);
      EXPECT_EQ(e.code, c.code) << c.method << " " << c.params.dump();
      EXPECT_EQ(e.message, c.message) << c.method << " " << c.params.dump();
    }
  }
  std::string root_text() const { return root().string(); }
};

TEST_F(FsFilesTest, ReadWithoutPathGivesTheRootAsAFolder) {
  // A path that is not a string, and params that are null, count as no path given; they are not
  // refused as bad params.
  for (Json params : {Json::object(), Json{{"path", "."}}, Json{{"path", 5}}, Json(nullptr)}) {
    Json r = ok("fs.read", params);
    EXPECT_EQ(r["content"], "");
    EXPECT_EQ(r["contentEncoding"], "utf8");
    Json meta = r["metadata"];
    // A folder reports 0 here, not the size stat gives for the directory itself.
    EXPECT_EQ(meta["size"], 0);
    EXPECT_EQ(meta["mimeType"], "application/directory");
    EXPECT_EQ(meta["isDirectory"], true);
    EXPECT_EQ(meta["type"], "directory");
    EXPECT_EQ(meta["contentType"], "text");
    EXPECT_EQ(meta["lastModified"], mtime_text(root()));
  }
}

TEST_F(FsFilesTest, ReadGivesTextOrBase64AndTheTypeOfTheRequestedName) {
  write_file(at("photo.png"), kPng);
  write_file(at("empty"), "");
  // The folder has to exist for the "./a/../notes" row below: ReadFailures shows that going up
  // from a missing folder is refused, even where the text alone would cancel out.
  fs::create_directories(at("a"));
  // The content is deliberately not gzip: the type comes from the name, so the reply says
  // application/gzip and still sends the bytes as plain text.
  write_file(at("a/b.tar.gz"), "not really gzip");
  write_file(at("notes"), "caf\xc3\xa9");
  // The size is that of the file in bytes, not of the content sent: the 17 bytes of photo.png
  // travel as 24 base64 characters, and "café" is 4 characters but 5 bytes.
  struct Case {
    std::string path;
    std::string content;
    std::string encoding;
    std::uint64_t size;
    std::string mime;
  };
  const std::vector<Case> cases = {
      {"photo.png", base64::encode(kPng), "base64", kPng.size(), "image/png"},
      {"empty", "", "utf8", 0, "application/octet-stream"},
      {"a/b.tar.gz", "not really gzip", "utf8", 15, "application/gzip"},
      {"notes", "caf\xc3\xa9", "utf8", 5, "application/octet-stream"},
      {"./a/../notes", "caf\xc3\xa9", "utf8", 5, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    Json r = ok("fs.read", {{"path", c.path}});
    EXPECT_EQ(r["content"], c.content) << c.path;
    EXPECT_EQ(r["contentEncoding"], c.encoding) << c.path;
    EXPECT_EQ(r["metadata"]["size"], c.size) << c.path;
    EXPECT_EQ(r["metadata"]["mimeType"], c.mime) << c.path;
    EXPECT_EQ(r["metadata"]["type"], "file");
    EXPECT_EQ(r["metadata"]["isDirectory"], false);
  }
}

// The reply is written straight from the file's bytes: the text is the library's compact text of
// the same result, for text that needs every kind of escape, for bytes sent in base64 (around the
// encoder's blocks), for an empty file and for folders.
TEST_F(FsFilesTest, ReadResultsAreWrittenAsTheLibraryWritesThem) {
  // Covers the quote, the backslash, control characters with a short escape (tab, newline) and
  // without one (0x01, 0x1F), DEL, and UTF-8 sequences of two, three and four bytes.
  std::string text = "quote \" backslash \\ tab \t line\n ctl \x01\x1f del \x7f caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 ";
  std::string long_text;
  while (long_text.size() < 70000) long_text += text;
  // All 256 byte values in order are not valid UTF-8, so this file takes the base64 way.
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
  std::string binary;
  // 9218 bytes are 3072 groups of three and 2 bytes over, so the base64 ends in a padded group.
  // The multiplier is odd, so each run of 256 bytes holds every byte value once.
  for (std::size_t i = 0; i < 3 * 1024 * 3 + 2; ++i) binary += static_cast<char>((i * 7919) & 0xff);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"text.txt", text}, {"long.txt", long_text}, {"bytes.bin", every_byte}, {"blocks.bin", binary}, {"empty", ""}};
  for (const auto& [name, bytes] : files) write_file(at(name), bytes);
  fs::create_directories(at("folder"));
  // The empty path stands for the root, so folders are covered both by name and as the root.
  for (const std::string path : {"text.txt", "long.txt", "bytes.bin", "blocks.bin", "empty", "folder", ""}) {
    auto r = dispatch("fs.read", {{"path", path}});
    ASSERT_TRUE(r.ok()) << path;
    // The text already in the buffer shows that append_wire adds to the string and does not
    // replace it.
    std::string wire = "x";
    r->append_wire(wire);
    // No indent, and characters outside ASCII left unescaped. In strict mode the library throws on
    // invalid UTF-8, so file bytes that are not text must already be base64 in the document.
    const std::string library = r->document().dump(-1, ' ', false, Json::error_handler_t::strict);
    EXPECT_EQ(wire, "x" + library) << path;
  }
  // The loop only shows that the two written forms agree with each other; these two lines check
  // that the content itself is right, for long text and for base64.
  EXPECT_EQ(ok("fs.read", {{"path", "long.txt"}})["content"], long_text);
  EXPECT_EQ(ok("fs.read", {{"path", "blocks.bin"}})["content"], base64::encode(binary));
}

// fs.read reaches a path in one step beneath the root where it can, and by the full containment rule
// elsewhere: for every path of the containment table both give the same result or the same refusal.
TEST(FsReadOneStep, GivesWhatTheFullRuleGivesForEveryPath) {
  ContainmentTree tree;
  // The FIFO adds something that exists inside the root but is no regular file, reached by its own
  // name and through a link.
  ASSERT_EQ(::mkfifo((tree.root() / "pipe").c_str(), 0600), 0);
  make_link("pipe", tree.root() / "to_pipe");
  AllowList allow_list;
  allow_list.entries["ds1"].root_path = tree.root();
  allow_list.entries["ds1"].capabilities = {"read"};
  DevicePolicy policy;
  policy.root_paths = {RootPathOption{tree.base().string(), false, false}};
  policy.capabilities = {"read"};
  asio::thread_pool pool{1};
  // Turns either outcome into one string, a refusal into its code and message such as "-32050
  // Resource not found: x", so that a single comparison covers results and refusals.
  auto read = [&](const std::string& requested) {
    auto r = run_task(dispatch_inner(pool, allow_list, policy, "ds1", "fs.read", Json{{"path", requested}}));
    return r.ok() ? r->document().dump() : std::to_string(r.error().code) + " " + r.error().message;
  };
  std::vector<std::string> paths = {"pipe", "to_pipe"};
  for (const auto& row : containment_rows()) paths.push_back(tree.expand(row.requested));
  for (const auto& requested : paths) {
    const std::string one_step = read(requested);
    safe_path_testing::use_component_walk(true);  // no openat2: the full rule alone
    const std::string full_rule = read(requested);
    // Must be switched back before the next path. Otherwise its first read would also use the full
    // rule, and the comparison would hold without testing the one-step way.
    safe_path_testing::use_component_walk(false);
    EXPECT_EQ(one_step, full_rule) << "'" << requested << "'";
  }
}

// Only changes to git's own data are refused: WriteFailures and DeleteFailuresAndTheRootItself
// hold the other half of this rule.
TEST_F(FsFilesTest, ReadOfGitDataIsAllowed) {
  fs::create_directories(at(".git"));
  write_file(at(".git/config"), "[core]\n");
  EXPECT_EQ(ok("fs.read", {{"path", ".git/config"}})["content"], "[core]\n");
}

TEST_F(FsFilesTest, ReadFailures) {
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  {
    // Sparse: larger than the limit without taking the space.
    std::ofstream big(at("big.bin"));
  }
  // One byte over the limit, the smallest size that has to be refused.
  fs::resize_file(at("big.bin"), fs_ops::kMaxWholeFileBytes + 1);
  // The file really exists beside the root, so the refusals for "../outside.txt" and "leak" come
  // from containment and not from a missing file.
  write_file(tmp / "outside.txt", "secret");
  fs::create_symlink(tmp / "outside.txt", at("leak"));
  // The code tells the kinds of failure apart: -32050 for a missing file, -32051 for a path that
  // is not allowed, -32053 for a file that is there but cannot be read. "missing/x/.." falls under
  // -32051, not under -32050.
  expect_refusals({
      {"fs.read", {{"path", "missing.txt"}}, -32050, "Resource not found: missing.txt"},
      {"fs.read", {{"path", "../outside.txt"}}, -32051,
       "Path '../outside.txt' escapes datasource root '" + root_text() + "'"},
      {"fs.read", {{"path", "leak"}}, -32051, "Path 'leak' escapes datasource root '" + root_text() + "'"},
      {"fs.read", {{"path", "pipe"}}, -32053, "pipe could not be read: it is not a regular file"},
      {"fs.read", {{"path", "big.bin"}}, -32053, "big.bin could not be read: the file is larger than the 256 MiB limit"},
      {"fs.read", {{"path", "missing/x/.."}}, -32051,
       "Path 'missing/x/..' escapes datasource root '" + root_text() + "'"},
  });
}

TEST_F(FsFilesTest, FailedOperationLeavesOneWarning) {
  LogCapture capture;
  err("fs.read", {{"path", "missing.txt"}});
  auto lines = capture.with({"WARN", "DE_Riruza::dispatch", "fs operation failed", "method=fs.read",
                             "path=missing.txt", "error=No such file or directory (os error 2)"});
  EXPECT_EQ(lines.size(), 1u);
  // Searches by the text alone, so a second warning for the same failure with other fields would
  // be noticed too.
  EXPECT_EQ(capture.with({"fs operation failed"}).size(), 1u);
}

TEST_F(FsFilesTest, WriteCreatesFoldersAndReportsWhatWasWritten) {
  Json r = ok("fs.write", {{"path", "new/dir/hello.txt"}, {"contentBase64", "aGVsbG8="}});
  EXPECT_EQ(read_file(at("new/dir/hello.txt")), "hello");
  std::string when = mtime_text(at("new/dir/hello.txt"));
  // Compares the whole object, so an extra or a missing field fails as well. "aGVsbG8=" is
  // "hello", hence the 5 bytes.
  EXPECT_EQ(r, (Json{{"success", true},
                     {"uri", "file:./new/dir/hello.txt"},
                     {"bytesWritten", 5},
                     {"metadata",
                      {{"type", "file"},
                       {"uri", "file:./new/dir/hello.txt"},
                       {"mimeType", "text/plain"},
                       {"contentType", "text"},
                       {"size", 5},
                       {"lastModified", when}}}}));

  // Without content: an empty file; an existing file is truncated.
  r = ok("fs.write", {{"path", "new/dir/hello.txt"}});
  EXPECT_EQ(r["bytesWritten"], 0);
  EXPECT_EQ(r["metadata"]["size"], 0);
  EXPECT_EQ(read_file(at("new/dir/hello.txt")), "");

  // Bytes that are not text survive the round trip.
  ok("fs.write", {{"path", "photo.png"}, {"contentBase64", base64::encode(kPng)}});
  EXPECT_EQ(read_file(at("photo.png")), kPng);
}

TEST_F(FsFilesTest, WriteFailures) {
  fs::create_directories(at("sub"));
  // The second base64 text has 9 characters, also not a multiple of 4, yet the answer names the
  // newline: a bad character is reported ahead of a bad length. With no path at all the message
  // starts with a space, because the empty path is put in front of it as it stands.
  expect_refusals({
      {"fs.write", {{"path", "a.txt"}, {"contentBase64", "aGVsbG8"}}, -32054,
       "a.txt could not be written: invalid base64: the length 7 is not a multiple of 4"},
      {"fs.write", {{"path", "a.txt"}, {"contentBase64", "aGVs\nbG8="}}, -32054,
       "a.txt could not be written: invalid base64: the character 0x0A at offset 4 is not in the standard alphabet"},
      {"fs.write", {{"path", "new/x.txt"}, {"options", {{"createMissingDirectories", false}}}}, -32050,
       "Resource not found: new/x.txt"},
      {"fs.write", {{"path", ".git/config"}}, -32051, "'.git/config' is part of git's own data (.git), which cannot be changed"},
      {"fs.write", {{"path", "sub"}}, -32054, "sub could not be written: it is a folder, not a file"},
      {"fs.write", {{"path", "../x"}}, -32051, "Path '../x' escapes datasource root '" + root_text() + "'"},
      {"fs.write", Json::object(), -32054, " could not be written: it is a folder, not a file"},
      {"fs.write", {{"path", "."}}, -32054, ". could not be written: it is a folder, not a file"},
  });
  // A refused write leaves no trace: bad base64 creates no empty a.txt, and neither a missing
  // folder nor .git is made on the way to the refusal.
  EXPECT_FALSE(fs::exists(at("a.txt")));
  EXPECT_FALSE(fs::exists(at("new")));
  EXPECT_FALSE(fs::exists(at(".git")));
  EXPECT_FALSE(fs::exists(tmp / "x"));
}

// A write that fails part way (at a file-size limit, as on a full disk) answers as it always did,
// but the old file stays whole and no new file is left behind; folders it created stay.
TEST_F(FsFilesTest, AFailedWriteKeepsTheOldFileAndLeavesNoNewOne) {
  // The sizes lie on either side of the 3000-byte limit: the old 2000 bytes fit, while the new
  // 5000 run into it after part of the content could be written.
  const std::string old_bytes(2000, 'o');
  write_file(at("data.bin"), old_bytes);
  const std::string content = base64::encode(std::string(5000, 'n'));
  {
    FileSizeLimit limit(3000);
    expect_refusals({
        {"fs.write", {{"path", "data.bin"}, {"contentBase64", content}}, -32054,
         "data.bin could not be written: the file is too large"},
        {"fs.write", {{"path", "new/dir/x.bin"}, {"contentBase64", content}}, -32054,
         "new/dir/x.bin could not be written: the file is too large"},
    });
  }
  EXPECT_EQ(read_file(at("data.bin")), old_bytes);
  // Comparing every name in the folder also catches a temporary file left under a name this test
  // does not know.
  EXPECT_EQ(names_in(root()), (std::set<std::string>{"data.bin", "new"}));
  EXPECT_EQ(names_in(at("new/dir")), std::set<std::string>{});
}

// Through a link inside the root the file it names is replaced, keeping its permission bits; the
// link stays a link.
TEST_F(FsFilesTest, WriteThroughALinkKeepsTheLinkAndTheFilesMode) {
  write_file(at("v1/data.txt"), "old");
  // With the usual umask of 022 a newly created file would get 0644, so 0640 shows that the bits
  // were carried over from the old file.
  fs::permissions(at("v1/data.txt"), fs::perms(0640));
  fs::create_symlink("v1/data.txt", at("current"));
  Json r = ok("fs.write", {{"path", "current"}, {"contentBase64", "bmV3"}});
  EXPECT_EQ(r["bytesWritten"], 3);
  // The reply names the path as requested, the link, while the time below is that of the file
  // behind it.
  EXPECT_EQ(r["uri"], "file:./current");
  EXPECT_EQ(r["metadata"]["lastModified"], mtime_text(at("v1/data.txt")));
  EXPECT_TRUE(fs::is_symlink(at("current")));
  EXPECT_EQ(read_file(at("v1/data.txt")), "new");
  EXPECT_EQ(fs::status(at("v1/data.txt")).permissions(), fs::perms(0640));
  EXPECT_EQ(names_in(at("v1")), std::set<std::string>{"data.txt"});
}

// fs.write and fs.edit reach every name of a hard-linked file: the file keeps its links.
TEST_F(FsFilesTest, WriteAndEditReachEveryNameOfAHardLinkedFile) {
  // Putting a new file in place by renaming would give this name a new inode and leave the other
  // name with the old content. So each operation goes through one name and is checked through the
  // other.
  write_file(at("config.ini"), "mode=old");
  ASSERT_EQ(::link(at("config.ini").c_str(), at("config.ini.shared").c_str()), 0);
  ok("fs.write", {{"path", "config.ini"}, {"contentBase64", base64::encode("mode=new")}});
  EXPECT_EQ(read_file(at("config.ini.shared")), "mode=new");
  ok("fs.edit", {{"path", "config.ini.shared"},
                 {"operations", Json::array({{{"searchReplace_search", "new"}, {"searchReplace_replace", "edited"}}})}});
  EXPECT_EQ(read_file(at("config.ini")), "mode=edited");
  EXPECT_EQ(fs::hard_link_count(at("config.ini")), 2u);
  EXPECT_EQ(names_in(root()), (std::set<std::string>{"config.ini", "config.ini.shared"}));
}

// A write to a FIFO is refused at once, and the FIFO stays. Opening it would wait for a reader and
// hold a worker of the blocking pool; with every worker held, no read would be answered.
TEST_F(FsFilesTest, WritesToAFifoAreRefusedWithoutHoldingTheWorkers) {
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  fs::create_symlink("pipe", at("to_pipe"));
  write_file(at("small.txt"), "x");
  // Watches for a write that opens the FIFO and waits, so that such a write shows up as a failed
  // expectation below.
  FifoWatchdog watchdog(at("pipe"));
  SharedState shared = shared_state_for(allow_list, policy);
  asio::io_context io;
  // Keeps io.run() from returning before the first coroutine is spawned, when the context has no
  // work yet.
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto [sender, receiver] = Queue<std::string>::make();

  constexpr int kWrites = 16;
  // Even numbers go to the FIFO itself and odd ones through the link, so both ways in are tried at
  // once.
  for (int i = 0; i < kWrites; ++i) {
    Json write = request("fs.write", {{"path", i % 2 == 0 ? "pipe" : "to_pipe"}, {"contentBase64", "aGk="}}, i);
    asio::co_spawn(io, handle_datasource_request(pool, shared.serving(), sender, write), asio::detached);
  }
  // Sent after the 16 writes: it can be answered only if they do not keep the workers.
  Json read = request("fs.read", {{"path", "small.txt"}}, "read");
  asio::co_spawn(io, handle_datasource_request(pool, shared.serving(), sender, read), asio::detached);

  std::map<std::string, Json> replies;
  // Replies may come in any order, so they are kept by id. The ids are dumped JSON: the number 0
  // becomes 0, while the string id keeps its quotes, which is why it is looked up as "\"read\"".
  // If no further reply comes, the loop ends and the count below fails.
  while (replies.size() < kWrites + 1) {
    auto reply = next_reply(receiver);
    if (!reply) break;
    Json doc = Json::parse(*reply);
    replies[doc["id"].dump()] = doc;
  }
  // Has to come before the join: while the guard holds work, io.run() does not return and the join
  // would wait forever.
  guard.reset();
  runner.join();
  EXPECT_FALSE(watchdog.fired()) << "a write waited for a reader of the FIFO";
  ASSERT_EQ(replies.size(), kWrites + 1u);
  EXPECT_EQ(replies["\"read\""]["result"]["content"], "x");
  for (int i = 0; i < kWrites; ++i) {
    const std::string path = i % 2 == 0 ? "pipe" : "to_pipe";
    EXPECT_EQ(replies[std::to_string(i)]["error"],
              (Json{{"code", -32054}, {"message", path + " could not be written: it is not a regular file"}}));
  }
  struct stat st {};
  // lstat looks at the name itself, so a regular file put in the FIFO's place would be seen.
  ASSERT_EQ(::lstat(at("pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(fs::is_symlink(at("to_pipe")));
}

TEST_F(FsFilesTest, WriteCreatesFoldersUnlessTurnedOffByFalseItself) {
  // The string "false", the number 0 and options that are no object at all leave the default in
  // force, which is to create the folders.
  for (Json options : {Json::object(), Json{{"createMissingDirectories", "false"}}, Json{{"createMissingDirectories", 0}},
                       Json("x")}) {
    // Each round starts without the folder; otherwise only the first would show that it gets
    // created.
    fs::remove_all(at("deep"));
    ok("fs.write", {{"path", "deep/x.txt"}, {"options", options}});
    EXPECT_TRUE(fs::exists(at("deep/x.txt"))) << options.dump();
  }
}

TEST_F(FsFilesTest, DeleteRemovesFilesFoldersAndLinksAsLinks) {
  write_file(at("a.txt"), "a");
  fs::create_directories(at("tree/inner"));
  write_file(at("tree/inner/f"), "f");
  fs::create_directories(tmp / "keep");
  write_file(tmp / "keep/k", "k");
  fs::create_directories(at("target"));
  write_file(at("target/t"), "t");
  // A recursive delete that followed this link would empty the target folder, so target/t has to
  // outlive the tree.
  fs::create_symlink(at("target"), at("tree/link-inside"));
  fs::create_symlink(at("target"), at("dirlink"));

  EXPECT_EQ(ok("fs.delete", {{"path", "a.txt"}}), (Json{{"success", true}}));
  EXPECT_FALSE(fs::exists(at("a.txt")));
  ok("fs.delete", {{"path", "tree"}});
  EXPECT_FALSE(fs::exists(at("tree")));
  EXPECT_TRUE(fs::exists(at("target/t")));
  ok("fs.delete", {{"path", "dirlink"}});
  // Asks about the link itself: exists() follows links and would also be false for a link left
  // dangling.
  EXPECT_FALSE(fs::is_symlink(at("dirlink")));
  EXPECT_TRUE(fs::exists(at("target/t")));
}

TEST_F(FsFilesTest, DeleteFailuresAndTheRootItself) {
  fs::create_symlink(".", at("self"));
  fs::create_directories(at("sub"));
  // The root is recognised by where a path leads, not by its spelling: empty, ".", "sub/..", a
  // link to "." and the absolute path are refused alike. ".." lies above the root and gets the
  // containment message instead.
  expect_refusals({
      {"fs.delete", {{"path", "a/b.txt"}}, -32050, "Resource not found: a/b.txt"},
      {"fs.delete", {{"path", ".git/HEAD"}}, -32051, "'.git/HEAD' is part of git's own data (.git), which cannot be changed"},
      {"fs.delete", Json::object(), -32051, "'' is the datasource root, which cannot be deleted"},
      {"fs.delete", {{"path", "."}}, -32051, "'.' is the datasource root, which cannot be deleted"},
      {"fs.delete", {{"path", "sub/.."}}, -32051, "'sub/..' is the datasource root, which cannot be deleted"},
      {"fs.delete", {{"path", "self"}}, -32051, "'self' is the datasource root, which cannot be deleted"},
      {"fs.delete", {{"path", root_text()}}, -32051, "'" + root_text() + "' is the datasource root, which cannot be deleted"},
      {"fs.delete", {{"path", ".."}}, -32051, "Path '..' escapes datasource root '" + root_text() + "'"},
  });
  EXPECT_TRUE(fs::exists(at("sub")));
  EXPECT_TRUE(fs::is_symlink(at("self")));
}

TEST_F(FsFilesTest, MoveRenamesAndReplacesUnlessOverwriteIsOff) {
  write_file(at("a.txt"), "a");
  write_file(at("b.txt"), "b");
  // Runs first because a refused move must leave both files as they were; the same move without
  // the option then replaces b.txt.
  expect_refusals({
      {"fs.move", {{"sourcePath", "a.txt"}, {"destinationPath", "b.txt"}, {"options", {{"overwrite", false}}}}, -32055,
       "a.txt could not be moved to b.txt: something already exists at the destination and overwrite is off"},
  });
  EXPECT_EQ(read_file(at("b.txt")), "b");
  EXPECT_EQ(ok("fs.move", {{"sourcePath", "a.txt"}, {"destinationPath", "b.txt"}}), (Json{{"success", true}}));
  EXPECT_FALSE(fs::exists(at("a.txt")));
  EXPECT_EQ(read_file(at("b.txt")), "a");

  // Unlike fs.write, a move creates folders only when asked: MoveFailures has the same kind of
  // destination refused without the option.
  ok("fs.move", {{"sourcePath", "b.txt"}, {"destinationPath", "x/y/c.txt"}, {"options", {{"createMissingDirectories", true}}}});
  EXPECT_EQ(read_file(at("x/y/c.txt")), "a");
}

TEST_F(FsFilesTest, MoveFailures) {
  write_file(at("a.txt"), "a");
  fs::create_directories(at("full"));
  write_file(at("full/f"), "f");
  fs::create_directories(at("dir"));
  write_file(at("dir/d"), "d");
  // Without createMissingDirectories, a missing source and a missing destination folder give the
  // same kind of answer, so the message names both; with it, only the source can be missing. The
  // source is checked before the destination: for "../a" to ".git/x", where both are forbidden,
  // the answer is about the source.
  expect_refusals({
      {"fs.move", {{"sourcePath", "nope.txt"}, {"destinationPath", "x.txt"}}, -32050,
       "Resource not found: nope.txt (or the folder for x.txt does not exist)"},
      {"fs.move", {{"sourcePath", "nope.txt"}, {"destinationPath", "x.txt"}, {"options", {{"createMissingDirectories", true}}}},
       -32050, "Resource not found: nope.txt"},
      {"fs.move", {{"sourcePath", "a.txt"}, {"destinationPath", "no/such/x.txt"}}, -32050,
       "Resource not found: a.txt (or the folder for no/such/x.txt does not exist)"},
      {"fs.move", {{"sourcePath", "dir"}, {"destinationPath", "full"}}, -32055,
       "dir could not be moved to full: the folder is not empty"},
      {"fs.move", {{"sourcePath", "../a"}, {"destinationPath", ".git/x"}}, -32051,
       "Path '../a' escapes datasource root '" + root_text() + "'"},
      {"fs.move", {{"sourcePath", "a.txt"}, {"destinationPath", ".git/x"}}, -32051,
       "'.git/x' is part of git's own data (.git), which cannot be changed"},
      {"fs.move", {{"sourcePath", "."}, {"destinationPath", "elsewhere"}}, -32051,
       "'.' is the datasource root, which cannot be moved"},
      {"fs.move", {{"destinationPath", "elsewhere"}}, -32051, "'' is the datasource root, which cannot be moved"},
      {"fs.move", {{"sourcePath", "dir"}, {"destinationPath", "dir/.."}}, -32051,
       "'dir/..' is the datasource root, which cannot be replaced"},
  });
  EXPECT_EQ(read_file(at("a.txt")), "a");
  EXPECT_TRUE(fs::exists(at("dir/d")));
}

}  // namespace
}  // namespace riruza::test
