/*
 * Exercises the activity log from the text of a single line up to the restored history. The first
 * tests fix how an entry is written and read as a JSON line; later ones rebuild expected file
 * contents with activity_line, so they rest on the first. A log keeps recent entries in memory and
 * appends their lines through a runner, and the tests vary that runner: inline, the log's own
 * worker, a pool, or one that holds, drops or refuses its jobs. Restoring happens while a log is
 * constructed, so a LogCapture has to exist before the log whose messages it is to see.
 */
#include "access/activity_log.hpp"
#include "access/activity_append.hpp"
#include "access/activity_line.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "../support/log_capture.hpp"
#include "util/json_wire.hpp"
#include "../support/test_support.hpp"

namespace riruza {
namespace {

using test::LogCapture;
using test::TempDir;

// Apart from the method, the members are the same on each call, the timestamp included. Two calls
// with one name therefore give the same line, which lets a test rebuild the expected file text
// instead of keeping the entries it recorded.
ActivityLogEntry entry_named(std::string method) {
  ActivityLogEntry e;
  e.timestamp = "2026-03-01T09:15:07.004+00:00";
  e.method = std::move(method);
  e.ds_connection_id = "ds-1";
  e.acting_user = default_acting_user();
  return e;
}

// Records `per_thread` entries "t<thread>-<i>" with params of varied lengths from each of `threads`
// threads, started together; returns once all have recorded.
void record_from_threads(ActivityLog& log, int threads, int per_thread,
                         const std::function<ActivityLog::Appender(int)>& appender) {
  // Holds the threads in their spin until all have been created, so that they record against each
  // other and not one after another in order of creation.
  std::atomic<bool> go{false};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    // The rest is captured by reference, which holds because the threads are joined before this
    // function returns.
    running.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < per_thread; ++i) {
        auto e = entry_named("t" + std::to_string(t) + "-" + std::to_string(i));
        // The padding makes lines differ in length between threads: thread 2 pads its entry 5 with
        // 100 + 74 + 5 = 179 bytes. A line mixed with another then no longer parses or matches.
        e.params = nlohmann::json{{"pad", std::string(static_cast<std::size_t>(100 + t * 37 + i), 'z')}};
        // The returned turn is not kept, so with Appender::Caller it goes at the end of this
        // statement, and the recording thread does its writing there.
        log.record(std::move(e), appender(t));
      }
    });
  }
  go = true;
  for (auto& th : running) th.join();
}

// Line breaks are dropped and a final one adds no empty entry: "a\nb\n" gives a and b, "\n" gives
// one empty entry, and an empty text gives none.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));  // a torn last line shows up as an entry without "\n"
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::uint64_t size_of(const std::filesystem::path& p) { return std::filesystem::file_size(p); }

// The file's text after entries of these methods.
std::string lines_of(std::initializer_list<const char*> methods) {
  std::string text;
  for (const char* m : methods) text += activity_line(entry_named(m));
  return text;
}

// ---- the line format ----

struct LineCase {
  // Shown when a case fails. The read-back test also goes by it: names that begin with "escapes"
  // are skipped there, so renaming a case can change what is tested.
  const char* name;
  ActivityLogEntry entry;
  // The whole text expected from activity_line, including its closing line break.
  std::string expected;
};

std::vector<LineCase> line_cases() {
  std::vector<LineCase> cases;
  cases.push_back({"minimal success", entry_named("fs.read"),
                   R"({"timestamp":"2026-03-01T09:15:07.004+00:00","method":"fs.read","dsConnectionId":"ds-1",)"
                   R"("outcome":{"status":"success"},"actingUser":{"userId":"unknown","email":""},"durationMs":0})"
                   "\n"});
  {
    auto e = entry_named("fs.write");
    e.target_path = "notes/a b.txt";
    e.outcome = ActivityOutcome::error(-32051, "Path '../x' escapes datasource root '/r'");
    e.acting_user = NorlActingUser{"u-1", "a@b.c", "Ann", "human", NorlOnBehalfOf{"u-2", "Bob"}};
    // The largest unsigned 64-bit value. A detour through a double would round it to
    // 18446744073709551616 and show up in the expected text.
    e.duration_ms = 18446744073709551615ULL;
    // The members are given out of order on purpose for the comparison: the parsed object sorts
    // its keys, so a, path, z are expected, and b before y inside a.
    e.params = nlohmann::json::parse(R"({"z":1,"path":"notes/a b.txt","a":{"y":[true,null],"b":-2.5}})");
    cases.push_back({"all members", std::move(e),
                     R"({"timestamp":"2026-03-01T09:15:07.004+00:00","method":"fs.write","dsConnectionId":"ds-1",)"
                     R"("targetPath":"notes/a b.txt","outcome":{"status":"error","code":-32051,)"
                     R"("message":"Path '../x' escapes datasource root '/r'"},)"
                     R"("actingUser":{"userId":"u-1","email":"a@b.c","name":"Ann","kind":"human",)"
                     R"("onBehalfOf":{"userId":"u-2","name":"Bob"}},"durationMs":18446744073709551615,)"
                     R"("params":{"a":{"b":-2.5,"y":[true,null]},"path":"notes/a b.txt","z":1}})"
                     "\n"});
  }
  {
    auto e = entry_named("fs.list");
    e.acting_user = NorlActingUser{"u-1", "", std::nullopt, "agent", NorlOnBehalfOf{"u-2", std::nullopt}};
    // An empty object is still a value and is written as "params":{}, whereas the first case has
    // no params and so no such member.
    e.params = nlohmann::json::object();
    cases.push_back({"kind without name, on behalf without name, empty params", std::move(e),
                     R"({"timestamp":"2026-03-01T09:15:07.004+00:00","method":"fs.list","dsConnectionId":"ds-1",)"
                     R"("outcome":{"status":"success"},"actingUser":{"userId":"u-1","email":"","kind":"agent",)"
                     R"("onBehalfOf":{"userId":"u-2"}},"durationMs":0,"params":{}})"
                     "\n"});
  }
  {
    auto e = entry_named("m\"\\\n\t\x01\x7f");
    // The two valid UTF-8 sequences stay as bytes. The byte 0xff cannot occur in UTF-8 and is
    // replaced by U+FFFD, so one byte becomes the three bytes ef bf bd.
    e.target_path = std::string("caf\xc3\xa9 \xe2\x82\xac \xff.txt");
    e.params = nlohmann::json::array({"\xf0\x9f\x98\x80", "\x1f"});
    cases.push_back({"escapes, UTF-8 kept, invalid bytes replaced", std::move(e),
                     "{\"timestamp\":\"2026-03-01T09:15:07.004+00:00\",\"method\":\"m\\\"\\\\\\n\\t\\u0001\x7f\","
                     "\"dsConnectionId\":\"ds-1\",\"targetPath\":\"caf\xc3\xa9 \xe2\x82\xac \xef\xbf\xbd.txt\","
                     "\"outcome\":{\"status\":\"success\"},\"actingUser\":{\"userId\":\"unknown\",\"email\":\"\"},"
                     "\"durationMs\":0,\"params\":[\"\xf0\x9f\x98\x80\",\"\\u001f\"]}\n"});
  }
  return cases;
}

// Compares text and not parsed JSON, so the order of members, the escaping and the line break at
// the end are part of what is checked.
TEST(ActivityLine, IsWrittenByteForByte) {
  for (const auto& c : line_cases()) {
    EXPECT_EQ(activity_line(c.entry), c.expected) << c.name;
  }
}

TEST(ActivityLine, ReadsBackWhatItWrote) {
  for (const auto& c : line_cases()) {
    if (std::string_view(c.name).starts_with("escapes")) continue;  // lossy by design
    auto line = activity_line(c.entry);
    // Takes off the line break that activity_line puts at the end; the parser is given the line
    // alone.
    line.pop_back();
    auto read = parse_activity_line(line);
    ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().to_string();
    EXPECT_EQ(activity_line(*read), c.expected) << c.name;
  }
}

// The three members the hand-written lines of the next tests have in common. On its own it is not
// a readable entry, because the outcome is missing.
constexpr const char* kHead = R"("timestamp":"t","method":"m","dsConnectionId":"d")";

// The rest is put directly behind the last shared member, so it has to be empty or start with a
// comma.
std::string obj(const std::string& rest) { return std::string("{") + kHead + rest + "}"; }

TEST(ActivityLine, ReaderAcceptsAndRefusesAsSpecified) {
  const std::string ok_outcome = R"(,"outcome":{"status":"success"})";
  const std::string default_user = R"("actingUser":{"userId":"unknown","email":""})";
  // Builds the line expected after reading and writing again. The middle stands where targetPath
  // is written, and the tail starts with the duration and may go on with params, which follow it:
  // a tail of 0,"params":[1] gives "durationMs":0,"params":[1].
  auto written = [&](const std::string& middle, const std::string& user, const std::string& tail) {
    return std::string("{") + kHead + middle + R"(,"outcome":{"status":"success"},)" + user + ",\"durationMs\":" + tail +
           "}\n";
  };
  struct Row {
    std::string line;
    std::optional<std::string> written_back;  // none: refused
  };
  // Two kinds of fault are treated differently. An acting user that cannot be read is replaced by
  // the unknown user and the line is kept, while a bad outcome, a bad duration or a repeated
  // member refuses the line. Unknown members are ignored. The array form goes by position:
  // timestamp, method, connection id, target path, outcome, acting user, duration, params. Five
  // items are enough, four lack the outcome, and nine are too many.
  const std::vector<Row> rows = {
      {obj(ok_outcome), written("", default_user, "0")},
      {obj(ok_outcome + R"(,"actingUser":null)"), written("", default_user, "0")},
      {obj(ok_outcome + R"(,"actingUser":"someone")"), written("", default_user, "0")},
      {obj(ok_outcome + R"(,"actingUser":{"userId":"u"})"), written("", default_user, "0")},
      {obj(ok_outcome + R"(,"actingUser":{"userId":"u","email":"e","onBehalfOf":{"name":"x"}})"),
       written("", default_user, "0")},
      {obj(ok_outcome + R"(,"actingUser":["u","e",null,"k",["v"]])"),
       written("", R"("actingUser":{"userId":"u","email":"e","kind":"k","onBehalfOf":{"userId":"v"}})", "0")},
      {obj(ok_outcome + R"(,"durationMs":42,"extra":{"x":1},"targetPath":null,"params":null)"),
       written("", default_user, "42")},
      {obj(ok_outcome + R"(,"params":{"b":1,"a":2},"targetPath":"p")"),
       written(R"(,"targetPath":"p")", default_user, R"(0,"params":{"a":2,"b":1})")},
      // Params are read from their own text: spaces, escapes and a repeated key as in the line.
      {obj(ok_outcome + R"(,"params": { "a" : 1 ,
 "a" : [2, "x\u0022y", 1e-2, {}] } )"),
       written("", default_user, R"(0,"params":{"a":[2,"x\"y",0.01,{}]})")},
      {obj(R"(,"outcome":{"status":"error","code":-2147483648,"message":"no","more":1})"),
       std::string("{") + kHead +
           R"(,"outcome":{"status":"error","code":-2147483648,"message":"no"},"actingUser":{"userId":"unknown","email":""},"durationMs":0})" +
           "\n"},
      // A success reads its status alone: other members, even malformed or repeated, are ignored.
      {obj(R"(,"outcome":{"code":"x","message":5,"status":"success","code":null})"), written("", default_user, "0")},
      {obj(R"(,"outcome":{"message":"no","code":7,"status":"error"})"),
       std::string("{") + kHead +
           R"(,"outcome":{"status":"error","code":7,"message":"no"},"actingUser":{"userId":"unknown","email":""},"durationMs":0})" +
           "\n"},
      {R"(["t","m","d",null,{"status":"success"}])", written("", default_user, "0")},
      {R"(["t","m","d","p",{"status":"success"},null,7,[1]])",
       written(R"(,"targetPath":"p")", default_user, "7,\"params\":[1]")},
      // refused
      {obj(""), std::nullopt},                                                          // no outcome
      {obj(R"(,"outcome":{"status":"ok"})"), std::nullopt},                             // unknown status
      {obj(R"(,"outcome":{"status":"error","message":"m"})"), std::nullopt},            // no code
      {obj(R"(,"outcome":{"status":"error","code":1})"), std::nullopt},                 // no message
      {obj(R"(,"outcome":{"status":"error","code":2147483648,"message":"m"})"), std::nullopt},  // not i32
      {obj(R"(,"outcome":{"status":"error","code":-2147483649,"message":"m"})"), std::nullopt},  // not i32
      {obj(R"(,"outcome":{"status":"error","code":null,"message":"m"})"), std::nullopt},
      {obj(R"(,"outcome":{"status":"error","code":1,"code":1,"message":"m"})"), std::nullopt},  // repeated
      {obj(R"(,"outcome":{"status":"success","status":"success"})"), std::nullopt},             // repeated
      {obj(R"(,"outcome":{"code":1,"message":"m"})"), std::nullopt},                             // no status
      {obj(R"(,"outcome":{"status":null})"), std::nullopt},
      {obj(R"(,"outcome":"success")"), std::nullopt},
      {obj(ok_outcome + R"(,"method":"again")"), std::nullopt},                        // repeated member
      {obj(ok_outcome + R"(,"durationMs":-1)"), std::nullopt},
      {obj(ok_outcome + R"(,"durationMs":null)"), std::nullopt},
      {obj(ok_outcome + R"(,"actingUser":{"userId":"u","email":"e"} )") + " x", std::nullopt},  // trailing text
      {R"({"timestamp":"t","dsConnectionId":"d","outcome":{"status":"success"}})", std::nullopt},
      {R"(["t","m","d",null])", std::nullopt},
      {R"(["t","m","d",null,{"status":"success"},null,0,null,9])", std::nullopt},
      {"\"just text\"", std::nullopt},
      {"{not json", std::nullopt},
  };
  for (const auto& row : rows) {
    auto read = parse_activity_line(row.line);
    if (!row.written_back) {
      EXPECT_FALSE(read.ok()) << row.line;
      continue;
    }
    ASSERT_TRUE(read.ok()) << row.line << ": " << read.error().to_string();
    // Checks the entry by writing it again, so defaults filled in by the reader appear in the text
    // and ignored members are seen to be gone.
    EXPECT_EQ(activity_line(*read), *row.written_back) << row.line;
  }
}

TEST(ActivityLine, RefusalMessagesNameTheFault) {
  auto missing = parse_activity_line(obj(""));
  ASSERT_FALSE(missing.ok());
  // A missing member is known once the object closes, so the column is that of the closing brace.
  // The line has 51 characters, which makes it column 51.
  EXPECT_EQ(missing.error().to_string(),
            "missing field `outcome` at line 1 column " + std::to_string(obj("").size()));
  auto twice = parse_activity_line(obj(R"(,"outcome":{"status":"success"},"method":"x")"));
  ASSERT_FALSE(twice.ok());
  // This compares the message alone, which carries no position; to_string above adds the line and
  // the column.
  EXPECT_EQ(twice.error().message, "duplicate field `method`");
}

// ---- history and file ----

TEST(ActivityLog, KeepsTheLast500InMemoryAndEveryLineInTheFile) {
  TempDir dir;
  // The cfg folder does not exist yet; the first append has to create it.
  auto path = dir / "cfg/activity.jsonl";
  ActivityLog log(path, ActivityLog::inline_appends());
  // One entry more than the history holds: m0 leaves the memory, while its line stays in the file.
  for (int i = 0; i < 501; ++i) log.record(entry_named("m" + std::to_string(i)));
  auto snap = log.snapshot();
  ASSERT_EQ(snap.size(), 500u);
  EXPECT_EQ(snap.front()->method, "m1");
  EXPECT_EQ(snap.back()->method, "m500");
  auto lines = split_lines(test::read_file(path));
  ASSERT_EQ(lines.size(), 501u);
  EXPECT_EQ(lines[0] + "\n", activity_line(entry_named("m0")));
  EXPECT_EQ(lines[500] + "\n", activity_line(entry_named("m500")));
}

TEST(ActivityLog, SnapshotsShareEntries) {
  ActivityLog log(std::nullopt);
  log.record(entry_named("a"));
  auto first = log.snapshot();
  auto second = log.snapshot();
  ASSERT_EQ(first.size(), 1u);
  // Compares addresses: a snapshot hands out pointers to the entries the log holds, not copies of
  // them.
  EXPECT_EQ(first[0].get(), second[0].get());
}

TEST(ActivityLog, CreatesItsFileReadableByTheOwnerOnly) {
  TempDir dir;
  auto path = dir / "activity.jsonl";
  auto old_mask = ::umask(0);  // even a permissive umask must not widen the file
  {
    ActivityLog log(path, ActivityLog::inline_appends());
    log.record(entry_named("a"));
  }
  ::umask(old_mask);
  // The umask belongs to the whole process, so it is put back before the first assertion that
  // could leave the test early.
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits, which st_mode holds beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ActivityLog, DefaultWorkerAppendsAndIsDrainedOnDestruction) {
  TempDir dir;
  auto path = dir / "activity.jsonl";
  {
    // Given no runner, the log appends with its own worker. The block ends the log before the file
    // is read, because its destructor is what waits for the lines still to be written.
    ActivityLog log(path);
    for (int i = 0; i < 50; ++i) log.record(entry_named("m" + std::to_string(i)));
  }
  auto lines = split_lines(test::read_file(path));
  ASSERT_EQ(lines.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(lines[i] + "\n", activity_line(entry_named("m" + std::to_string(i))));
}

TEST(ActivityLog, FailedAppendIsLoggedAndTheEntryStaysInMemory) {
  TempDir dir;
  test::write_file(dir / "blocker", "a file where a folder should be");
  LogCapture logs;
  // The parent of the log file is itself a regular file, so the folder cannot be created and the
  // append fails. The history must not depend on that.
  ActivityLog log(dir / "blocker/activity.jsonl", ActivityLog::inline_appends());
  log.record(entry_named("fs.read"));
  EXPECT_EQ(log.snapshot().size(), 1u);
  auto warned = logs.with({"WARN", "DE_Riruza::activity_log", "Failed to append activity log entry to disk", "error="});
  EXPECT_EQ(warned.size(), 1u);
}

// A file size limit (as a full disk would) stops the write of a long line part of the way: the file is
// cut back to its whole lines, so the next entry starts a line of its own and both survive a restart.
TEST(ActivityLog, AnAppendCutShortLeavesNoPartialLine) {
  auto long_entry = entry_named("long");
  long_entry.params = nlohmann::json{{"content", std::string(4000, 'c')}};
  const std::size_t long_size = activity_line(long_entry).size();
  // The number of bytes of the long line that still fit: its first byte, a point within the run of
  // 4000 c's, and everything except the line break. In the last case the remaining text would look
  // like a whole entry.
  for (std::size_t kept : {std::size_t{1}, std::size_t{1397}, long_size - 1}) {
    SCOPED_TRACE(kept);
    TempDir dir;
    auto path = dir / "activity.jsonl";
    ASSERT_TRUE(append_jsonl(path, entry_named("before")).ok());
    const std::string before = test::read_file(path);

    // In a child: the limit is the whole process's, and SIGXFSZ would end it.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      // The limit counts from the start of the file, not from the append, so the bytes already
      // there are added to those that may still be written.
      const rlim_t limit = before.size() + kept;
      const struct rlimit rl{limit, limit};
      if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(2);
      ::_exit(append_jsonl(path, long_entry).ok() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child reports through its exit status: 0 when the append failed as it should, 1 when it
    // succeeded, 2 when the limit could not be set. It leaves with _exit so that the exit handlers
    // and buffers copied from the parent are not run or flushed a second time.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the append was to fail, status " << status;
    // Exactly the earlier text, with nothing left of the long line, however many of its bytes
    // fitted.
    EXPECT_EQ(test::read_file(path), before);

    ASSERT_TRUE(append_jsonl(path, entry_named("after")).ok());
    LogCapture logs;
    ActivityLog restored(path, ActivityLog::inline_appends());
    auto snap = restored.snapshot();
    ASSERT_EQ(snap.size(), 2u);
    EXPECT_EQ(snap[0]->method, "before");
    EXPECT_EQ(snap[1]->method, "after");
    // Two entries alone would not prove the cut, since a leftover piece would be skipped with a
    // warning; there must be no such warning.
    EXPECT_TRUE(logs.with({"Skipping corrupt activity log line on load"}).empty());
  }
}

// A crash during an append can leave the file's last line without its end. The next entry begins a
// line of its own, so that the restore at the next start reads it; only the cut-short line is lost.
TEST(ActivityLog, AnEntryAfterACutShortLastLineBeginsALineOfItsOwn) {
  const std::string first = activity_line(entry_named("first"));
  const std::string cut = activity_line(entry_named("cut"));
  const std::string unended = cut.substr(0, cut.size() - 1);  // whole but for its "\n"
  const std::string next = activity_line(entry_named("next"));
  struct Case {
    const char* name;
    std::string before;                 // the file's text before the append
    std::string added;                  // what the append adds to it
    std::vector<std::string> restored;  // the methods read back at the next start
  };
  // An extra line break goes in front when the file has text that does not end with one. Forty
  // bytes of a line end inside its timestamp, so that piece stays unreadable. A line that lacks
  // just its break becomes whole through the added one, which is why "cut" comes back in the
  // fourth case. An empty file needs nothing in front.
  const Case cases[] = {
      {"empty file", "", next, {"next"}},
      {"ends with its line break", first, next, {"first", "next"}},
      {"cut inside a line", first + unended.substr(0, 40), "\n" + next, {"first", "next"}},
      {"cut before the line break only", first + unended, "\n" + next, {"first", "cut", "next"}},
      {"one byte of a first line", "{", "\n" + next, {"next"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "activity.jsonl";
    test::write_file(path, c.before);
    {
      ActivityLog log(path, ActivityLog::inline_appends());
      log.record(entry_named("next"));
    }
    // Earlier text is left as it was, cut piece included; the append adds to the file and repairs
    // nothing in it.
    EXPECT_EQ(test::read_file(path), c.before + c.added);
    ActivityLog restored(path, ActivityLog::inline_appends());
    std::vector<std::string> methods;
    for (const auto& entry : restored.snapshot()) methods.push_back(entry->method);
    EXPECT_EQ(methods, c.restored);
  }
}

TEST(ActivityLog, RotatesOnlyAFileLargerThanFiveMebibytes) {
  TempDir dir;
  auto path = dir / "activity.jsonl";
  auto rotated = dir / "activity.jsonl.1";
  EXPECT_EQ(rotated_path(path), rotated);
  const auto line = activity_line(entry_named("next"));

  // With the line break the file has exactly kRotateBytes bytes. That is not larger than the
  // limit, so the append goes to the same file and takes it over the limit.
  test::write_file(path, std::string(ActivityLog::kRotateBytes - 1, 'x') + "\n");  // whole lines
  ASSERT_TRUE(append_jsonl(path, entry_named("next")).ok());
  EXPECT_FALSE(std::filesystem::exists(rotated));
  EXPECT_EQ(size_of(path), ActivityLog::kRotateBytes + line.size());

  // One byte over the limit is enough. The size is looked at before the append, so the new line is
  // the first of the fresh file, and the older generation is replaced, not kept beside it.
  const std::string big(ActivityLog::kRotateBytes + 1, 'y');
  test::write_file(path, big);
  test::write_file(rotated, "older generation\n");
  ASSERT_TRUE(append_jsonl(path, entry_named("next")).ok());
  EXPECT_EQ(test::read_file(rotated), big);
  EXPECT_EQ(test::read_file(path), line);
}

// Each entry opens the file by its name: whatever became of the file or its folder since the last
// entry, the next one goes to the file that has the name now, a new one readable by the owner only.
TEST(ActivityLog, EachEntryGoesToTheFileThatHasItsNameNow) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& path)> between;
    const char* moved_to;  // where the first line is still to be found; none: nowhere
    bool rotates;
  };
  const std::string big(ActivityLog::kRotateBytes + 1, 'y');
  // On POSIX an open descriptor follows the file and not its name. A log that kept its file open
  // would go on writing to the moved or deleted file, and these cases would find nothing under the
  // name.
  const Case cases[] = {
      {"moved away", [](const auto& path) { std::filesystem::rename(path, path.parent_path() / "moved.jsonl"); },
       "moved.jsonl", false},
      {"deleted", [](const auto& path) { std::filesystem::remove(path); }, nullptr, false},
      {"folder removed", [](const auto& path) { std::filesystem::remove_all(path.parent_path()); }, nullptr, false},
      {"grown past the rotation size", [&big](const auto& path) { test::write_file(path, big); }, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "cfg/activity.jsonl";
    const auto old_mask = ::umask(0);  // the mode must come from the open, not from the umask
    {
      ActivityLog log(path, ActivityLog::inline_appends());
      log.record(entry_named("first"));
      // Runs between two entries of one living log, so nothing is restored or opened again by a
      // new log.
      c.between(path);
      log.record(entry_named("next"));
    }
    ::umask(old_mask);
    EXPECT_EQ(test::read_file(path), activity_line(entry_named("next")));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The file checked here was created by the second entry, so the mode has to be set on creation
    // at any time, not just for the first file of a log.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (c.moved_to) {
      EXPECT_EQ(test::read_file(dir / "cfg" / c.moved_to), activity_line(entry_named("first")));
    }
    EXPECT_EQ(std::filesystem::exists(rotated_path(path)), c.rotates);
    // The rotated file holds what the step in between put there, because that step overwrote the
    // first line.
    if (c.rotates) {
      EXPECT_EQ(test::read_file(rotated_path(path)), big);
    }
  }
}

// A failed append reports the system's error for what stood in its way.
TEST(ActivityLog, AFailedAppendTellsWhatStoodInItsWay) {
  struct Case {
    const char* name;
    const char* file;  // under the temporary folder
    std::function<void(const std::filesystem::path& dir)> obstacle;
    const char* error;
  };
  // The expected texts end with the system's error number, here those of Linux: 20 for a path
  // component that is not a folder, 21 for a folder in the place of a file.
  const Case cases[] = {
      {"a file where a folder should be", "blocker/activity.jsonl",
       [](const auto& dir) { test::write_file(dir / "blocker", "a file"); }, "Not a directory (os error 20)"},
      {"a folder where the file should be", "activity.jsonl",
       [](const auto& dir) { std::filesystem::create_directories(dir / "activity.jsonl"); },
       "Is a directory (os error 21)"},
      {"a folder where the rotated file should go", "activity.jsonl",
       [](const auto& dir) {
         // One byte over the rotation size makes the append rotate first. The rename then meets a
         // folder under the rotated name and fails, and that error is reported.
         test::write_file(dir / "activity.jsonl", std::string(ActivityLog::kRotateBytes + 1, 'y'));
         std::filesystem::create_directories(dir / "activity.jsonl.1/in");
       },
       "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.obstacle(dir.path());
    // Calls the append directly, because the log itself would turn the error into a warning and
    // return nothing to compare.
    auto appended = append_jsonl(dir / c.file, entry_named("a"));
    ASSERT_FALSE(appended.ok());
    EXPECT_EQ(appended.error(), c.error);
  }
}

// Many threads record at once through a pool of appenders while the file crosses the rotation
// size: every line arrives whole exactly once, and the file rotates exactly once.
TEST(ActivityLog, ConcurrentRecordsLoseNoLineTearNoneAndRotateOnce) {
  TempDir dir;
  auto path = dir / "activity.jsonl";
  auto rotated = rotated_path(path);
  // Leaves the file 1999 bytes below the rotation size. An entry line here carries at least 100
  // bytes of padding, so twenty lines or fewer take the file over the limit while the threads are
  // still recording.
  const std::string prefill = std::string(ActivityLog::kRotateBytes - 2000, 'p') + "\n";
  test::write_file(path, prefill);

  constexpr int kThreads = 16, kPerThread = 100;
  {
    boost::asio::thread_pool appenders(8);
    ActivityLog log(path, [&appenders](ActivityLog::Job job) { boost::asio::post(appenders, std::move(job)); });
    record_from_threads(log, kThreads, kPerThread, [](int) { return ActivityLog::Appender::Runner; });
    // Waits until the posted jobs have run. Before that, lines could still be on their way and the
    // file reads below would miss them.
    appenders.join();
    EXPECT_EQ(log.snapshot().size(), ActivityLog::kCapacity);
  }

  auto old_text = test::read_file(rotated);
  // Also the proof of a single rotation: a second one would have replaced this file, and the
  // prefill would be gone from it.
  ASSERT_TRUE(old_text.starts_with(prefill)) << "the rotated file lost the earlier history";
  ASSERT_GT(old_text.size(), ActivityLog::kRotateBytes);
  // The prefill is not an entry and would fail to parse, so it is cut off first. The entries are
  // then collected from the rotated and the current file together, since the rotation falls
  // somewhere among them.
  std::vector<std::string> lines = split_lines(old_text.substr(prefill.size()));
  auto fresh = split_lines(test::read_file(path));
  lines.insert(lines.end(), fresh.begin(), fresh.end());

  std::set<std::string> seen;
  for (const auto& line : lines) {
    auto read = parse_activity_line(line);
    ASSERT_TRUE(read.ok()) << "torn line: " << line.substr(0, 120);
    // The method names the thread and the index, so it is unique to an entry; insert reports false
    // for a name seen before, which means a line written twice.
    EXPECT_TRUE(seen.insert(read->method).second) << "twice: " << read->method;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// Recorders on many threads at once, whoever writes their lines: once the log is gone, the file holds
// every entry once, in the order the history has them.
TEST(ActivityLog, ConcurrentRecordersFindTheirLinesInRecordingOrder) {
  using Appender = ActivityLog::Appender;
  struct Case {
    const char* name;
    bool pool_runner;  // a pool of appenders instead of the log's own worker
    Appender (*appender)(int thread);
  };
  const Case cases[] = {
      {"callers write, the worker takes the rest", false, [](int) { return Appender::Caller; }},
      {"the worker writes", false, [](int) { return Appender::Runner; }},
      {"callers and the worker", false, [](int t) { return t % 2 ? Appender::Caller : Appender::Runner; }},
      {"callers and a pool of appenders", true, [](int t) { return t % 2 ? Appender::Caller : Appender::Runner; }},
  };
  constexpr int kThreads = 12, kPerThread = 40;  // all of them fit in the history
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir / "activity.jsonl";
    ActivityEntries recorded;
    {
      boost::asio::thread_pool appenders(4);
      // Left empty, it makes the log use its own worker.
      ActivityLog::AppendRunner runner;
      if (c.pool_runner) runner = [&appenders](ActivityLog::Job job) { boost::asio::post(appenders, std::move(job)); };
      {
        ActivityLog log(path, runner);
        record_from_threads(log, kThreads, kPerThread, c.appender);
        // Taken after the recording threads have been joined, so it is the final history, and
        // before the log goes, since the file is compared with it afterwards.
        recorded = log.snapshot();
      }
      // The log has gone by now, so jobs still waiting in the pool may run after its destructor.
      // The file is read once they are done.
      appenders.join();
    }
    ASSERT_EQ(recorded.size(), static_cast<std::size_t>(kThreads * kPerThread));
    auto lines = split_lines(test::read_file(path));
    ASSERT_EQ(lines.size(), recorded.size());
    // Counts the lines that match from the start, so that a failure names the first one out of
    // order instead of printing hundreds of differing lines.
    std::size_t same = 0;
    while (same < lines.size() && lines[same] + "\n" == activity_line(*recorded[same])) ++same;
    EXPECT_EQ(same, lines.size()) << "out of order from line " << same;
  }
}

// The runner's jobs wait until the test runs them: which append writes which line, and when, shows.
TEST(ActivityLog, ACallerWritesWhenNoOtherAppendIsUnderWayAndOnlyThen) {
  using Appender = ActivityLog::Appender;
  TempDir dir;
  auto path = dir / "activity.jsonl";
  // Nothing runs these jobs by itself. A job kept here stands for an append that is under way,
  // which makes the timing the same on each run.
  std::vector<ActivityLog::Job> held;
  ActivityLog log(path, [&held](ActivityLog::Job job) { held.push_back(std::move(job)); });

  // No append is under way, so the caller writes the line itself when the unused turn goes, and
  // the runner is not asked.
  log.record(entry_named("a"), Appender::Caller);
  EXPECT_EQ(test::read_file(path), lines_of({"a"}));
  EXPECT_TRUE(held.empty());

  log.record(entry_named("b"), Appender::Runner);
  ASSERT_EQ(held.size(), 1u);
  // The caller does not wait and does not write ahead of b; its line is left to the append that is
  // already due.
  log.record(entry_named("c"), Appender::Caller);  // behind b, whose append is under way
  log.record(entry_named("d"), Appender::Runner);
  // One job is enough for b, c and d: it takes what is waiting when it runs, so d asks for no
  // second one.
  EXPECT_EQ(held.size(), 1u);
  EXPECT_EQ(test::read_file(path), lines_of({"a"}));

  // The job is taken out and the list emptied before it runs, so a job handed over during the run
  // would be seen in held at the end.
  auto job = std::move(held.front());
  held.clear();
  job();
  EXPECT_EQ(test::read_file(path), lines_of({"a", "b", "c", "d"}));

  // The job has finished and nothing is under way any more, so a caller writes directly again.
  log.record(entry_named("e"), Appender::Caller);
  EXPECT_EQ(test::read_file(path), lines_of({"a", "b", "c", "d", "e"}));
  EXPECT_TRUE(held.empty());
}

// A caller's turn writes when it is run or when it goes, together with what was recorded meanwhile;
// nothing of it reaches the runner.
TEST(ActivityLog, ACallersTurnWritesWhenRunOrGone) {
  using Appender = ActivityLog::Appender;
  TempDir dir;
  auto path = dir / "activity.jsonl";
  std::vector<ActivityLog::Job> held;
  ActivityLog log(path, [&held](ActivityLog::Job job) { held.push_back(std::move(job)); });
  {
    // Keeping the turn in a variable delays the write. While it is pending it counts as the append
    // under way, so b joins it and no job goes to the runner.
    auto turn = log.record(entry_named("a"), Appender::Caller);
    log.record(entry_named("b"));
    EXPECT_FALSE(std::filesystem::exists(path));
    turn.write();
    EXPECT_EQ(test::read_file(path), lines_of({"a", "b"}));
    // A second write has nothing left to do; the file checked below still holds a and b once.
    turn.write();

    auto moved = log.record(entry_named("c"), Appender::Caller);
    // Moving hands over the duty to write. Both objects go at the end of the block, and c must
    // still be written once, by the one that was moved to.
    ActivityLog::AppendTurn kept = std::move(moved);
    EXPECT_EQ(test::read_file(path), lines_of({"a", "b"}));
  }
  EXPECT_EQ(test::read_file(path), lines_of({"a", "b", "c"}));
  EXPECT_TRUE(held.empty());
}

// A job the runner dropped unrun, or refused to take, leaves its entries to the next append.
TEST(ActivityLog, EntriesOfALostJobGoWithTheNextAppend) {
  struct Case {
    const char* name;
    ActivityLog::AppendRunner runner;
    std::size_t warnings;
  };
  // The first runner destroys the job without running it, the second throws while taking it. In
  // both cases the log must notice that no append is under way any more, or the caller's record
  // below would wait behind a job that no longer exists.
  const Case cases[] = {
      {"dropped", [](ActivityLog::Job) {}, 0},
      {"refused", [](ActivityLog::Job) { throw std::runtime_error("pool stopped"); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir / "activity.jsonl";
    LogCapture logs;
    ActivityLog log(path, c.runner);
    log.record(entry_named("a"));
    EXPECT_FALSE(std::filesystem::exists(path));
    // The caller's append writes what is still waiting, so a, left over from the lost job, comes
    // before b.
    log.record(entry_named("b"), ActivityLog::Appender::Caller);
    EXPECT_EQ(test::read_file(path), activity_line(entry_named("a")) + activity_line(entry_named("b")));
    // Just the refusal is a warning: one for a, and none for b, which did not go through the
    // runner.
    EXPECT_EQ(logs.with({"WARN", "Activity log append task panicked/was cancelled", "error=pool stopped"}).size(),
              c.warnings);
  }
}

TEST(ActivityLog, LongTextsAreKeptAsTheirLength) {
  TempDir dir;
  auto path = dir / "activity.jsonl";
  ActivityLog log(path, ActivityLog::inline_appends());
  // The limit itself is still allowed; one byte more, 65537, is replaced by its marker.
  const std::string limit(kMaxLoggedTextBytes, 'k');
  const std::string over(kMaxLoggedTextBytes + 1, 'o');
  auto e = entry_named("fs.write");
  e.target_path = over;
  // Long texts are looked for at several depths: a direct value, an item of a nested list and a
  // member name.
  e.params = nlohmann::json{{"content", std::string(1 << 20, 'c')},
                            {"nested", nlohmann::json::array({over, limit, 5})},
                            {over, "long key"}};
  log.record(std::move(e));

  // The snapshot is a temporary, but the reference stays good because the log holds the same
  // entry.
  const auto& kept = *log.snapshot().at(0);
  EXPECT_EQ(omitted_marker(65537), "<omitted: 65537 bytes>");
  EXPECT_EQ(kept.target_path, "<omitted: 65537 bytes>");
  EXPECT_EQ((*kept.params)["content"], "<omitted: 1048576 bytes>");
  EXPECT_EQ((*kept.params)["nested"], nlohmann::json::array({"<omitted: 65537 bytes>", limit, 5}));
  EXPECT_EQ((*kept.params)["<omitted: 65537 bytes>"], "long key");
  // The file gets the shortened entry too, not the one that was passed in.
  EXPECT_EQ(test::read_file(path), activity_line(kept));
  // Room for the one text kept at the limit and the short rest, 196608 bytes at most; the text of
  // 1048576 bytes would not fit.
  EXPECT_LT(size_of(path), 3 * kMaxLoggedTextBytes);
}

// Params of many small values cost the history far more than their texts: bounded as a whole too.
TEST(ActivityLog, ParamsTooLargeToKeepAreKeptAsTheirWrittenSize) {
  const std::string text_limit(kMaxLoggedTextBytes, 't');
  // Each zero takes about two bytes when written but a whole JSON value in memory, so no single
  // text here is long while the sum is large.
  nlohmann::json many_zeros = {{"path", "a.txt"}, {"extra", nlohmann::json::array()}};
  for (int i = 0; i < 200'000; ++i) many_zeros["extra"].push_back(0);
  nlohmann::json many_keys = nlohmann::json::object();
  for (int i = 0; i < 20'000; ++i) many_keys["k" + std::to_string(i)] = true;
  nlohmann::json deep_lists = nlohmann::json::array();
  for (int i = 0; i < 100; ++i) deep_lists.push_back(nlohmann::json::array({nlohmann::json::array({1, 2, 3, 4, 5, 6})}));
  nlohmann::json few_long_texts = nlohmann::json::array({text_limit, text_limit, text_limit});
  nlohmann::json many_long_texts = nlohmann::json::array();
  for (int i = 0; i < 5; ++i) many_long_texts.push_back(text_limit);
  struct Case {
    const char* name;
    nlohmann::json params;
    bool kept;  // false: kept as the marker of its written size
  };
  // The bound on the whole lies between three texts at the limit, 196608 bytes, which are kept,
  // and five, 327680 bytes, which are not. The text of 4 MiB shows the order of steps: it is first
  // shortened to a marker and then measured, so its params stay an object.
  const Case cases[] = {
      {"a usual request", {{"path", "docs/a.md"}, {"options", {{"depth", 2}}}}, true},
      {"lists of small lists", deep_lists, true},
      {"three texts at the text limit", few_long_texts, true},
      {"a text over the limit, shortened", {{"content", std::string(4 << 20, 'c')}}, true},
      {"200,000 zeros", many_zeros, false},
      {"20,000 members", many_keys, false},
      {"five texts at the text limit", many_long_texts, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir / "activity.jsonl";
    ActivityLog log(path, ActivityLog::inline_appends());
    auto e = entry_named("fs.read");
    e.params = c.params;
    log.record(std::move(e));
    const auto& kept = *log.snapshot().at(0);
    ASSERT_TRUE(kept.params);
    if (c.kept) {
      // Applies the shortening of long texts to a copy, so that the comparison shows it was the
      // only change made to params that are kept.
      auto shortened = entry_named("fs.read");
      shortened.params = c.params;
      shrink_long_texts(shortened);
      EXPECT_TRUE(kept.params->is_object() || kept.params->is_array());
      EXPECT_EQ(*kept.params, shortened.params);
    } else {
      // The marker gives the size of the params as they came in, written as JSON, and takes the
      // place of the whole value.
      EXPECT_EQ(*kept.params, omitted_marker(json::dump(c.params).size()));
    }
    EXPECT_EQ(test::read_file(path), activity_line(kept));
    EXPECT_LT(size_of(path), 5 * kMaxLoggedTextBytes);
  }
}

// ---- restoring ----

TEST(ActivityLogRestore, KeepsTheLast500Of800Lines) {
  TempDir dir;
  auto path = dir / "activity.jsonl";
  std::string text;
  for (int i = 0; i < 800; ++i) text += activity_line(entry_named("m" + std::to_string(i)));
  test::write_file(path, text);
  LogCapture logs;
  ActivityLog log(path, ActivityLog::inline_appends());
  auto snap = log.snapshot();
  ASSERT_EQ(snap.size(), 500u);
  // 800 lines less the 500 that are kept: m0 to m299 are read and counted as parsed, then pushed
  // out by later ones.
  EXPECT_EQ(snap.front()->method, "m300");
  EXPECT_EQ(snap.back()->method, "m799");
  EXPECT_EQ(logs.with({"INFO", "Finished reading activity log file", "total_lines=800 parsed=800 skipped=0"}).size(),
            1u);
  EXPECT_EQ(logs.with({"INFO", "Activity log restored into in-memory ring buffer",
                       "parsed=800 in_memory=500 capped=true"})
                .size(),
            1u);
  EXPECT_EQ(test::read_file(path), text) << "restoring writes nothing back";
}

TEST(ActivityLogRestore, SkipsCorruptAndBlankLines) {
  TempDir dir;
  auto path = dir / "activity.jsonl";
  // Gives the line without its break, so that each use below can add its own ending or white
  // space.
  auto good = [](const char* m) {
    auto l = activity_line(entry_named(m));
    l.pop_back();
    return l;
  };
  // The two blank lines are not counted at all. That leaves nine: four that are read and five that
  // are skipped with a warning. The last one has no line break and is still read.
  std::string text = good("a") + "\n" +                                     // read
                     "\n" +                                                 // blank
                     "   \t \n" +                                           // white space only
                     good("b") + "\r\n" +                                   // carriage return
                     "\xc2\xa0" + good("c") + "\xe3\x80\x80\n" +            // Unicode white space around
                     obj(R"(,"outcome":{"status":"ok"})") + "\n" +          // skipped
                     obj("") + "\n" +                                       // skipped: no outcome
                     obj(R"(,"outcome":{"status":"error","message":"x"})") + "\n" +  // skipped: no code
                     obj(R"(,"outcome":{"status":"success"},"method":"x")") + "\n" +  // skipped: repeated
                     "{torn line" + "\n" +                                            // skipped
                     obj(R"(,"outcome":{"status":"success"},"actingUser":{"userId":"u"},"other":1)");  // read
  test::write_file(path, text);
  LogCapture logs;
  ActivityLog log(path, ActivityLog::inline_appends());
  auto snap = log.snapshot();
  ASSERT_EQ(snap.size(), 4u);
  EXPECT_EQ(snap[0]->method, "a");
  EXPECT_EQ(snap[1]->method, "b");
  EXPECT_EQ(snap[2]->method, "c");
  EXPECT_EQ(snap[3]->method, "m");
  // The acting user in that line has no email, so the default user takes its place; this does not
  // make the line corrupt.
  EXPECT_EQ(snap[3]->acting_user.user_id, "unknown");
  EXPECT_EQ(snap[3]->acting_user.email, "");
  EXPECT_EQ(snap[3]->duration_ms, 0u);
  EXPECT_EQ(logs.with({"WARN", "Skipping corrupt activity log line on load", "error="}).size(), 5u);
  EXPECT_EQ(logs.with({"Finished reading activity log file", "total_lines=9 parsed=4 skipped=5"}).size(), 1u);
  EXPECT_EQ(logs.with({"Activity log restored into in-memory ring buffer", "parsed=4 in_memory=4 capped=false"}).size(),
            1u);
}

TEST(ActivityLogRestore, MissingFileGivesAnEmptyHistory) {
  TempDir dir;
  auto path = dir / "activity.jsonl";
  LogCapture logs;
  ActivityLog log(path, ActivityLog::inline_appends());
  EXPECT_TRUE(log.snapshot().empty());
  EXPECT_EQ(logs.with({"INFO", "Loading activity log from disk", "path=" + path.string(), "exists=false"}).size(), 1u);
  EXPECT_EQ(logs.with({"INFO", "Activity log file does not exist; treating as empty history"}).size(), 1u);
  EXPECT_EQ(logs.with({"INFO", "Activity log restored into in-memory ring buffer", "parsed=0 in_memory=0 capped=false"})
                .size(),
            1u);
  // Restoring does not create the file; that is left to the first append.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ActivityLogRestore, UnreadableFileGivesAnEmptyHistoryAndAWarning) {
  TempDir dir;
  auto path = dir / "activity.jsonl";
  // The byte 0xff makes the file invalid as UTF-8. Unlike a line with broken JSON, which is
  // skipped alone, this gives up the whole file, the good line for "a" included.
  test::write_file(path, activity_line(entry_named("a")) + "\xff\n");
  LogCapture logs;
  ActivityLog log(path, ActivityLog::inline_appends());
  EXPECT_TRUE(log.snapshot().empty());
  EXPECT_EQ(logs.with({"WARN", "Failed to load prior activity log entries from disk", "error="}).size(), 1u);
  // The closing message of a restore is missing after a failed read, so it can be taken as a sign
  // that the file was read.
  EXPECT_TRUE(logs.with({"Activity log restored into in-memory ring buffer"}).empty());
}

TEST(ActivityLogRestore, WithoutPathKeepsMemoryOnly) {
  LogCapture logs;
  // Without a path nothing is restored and nothing is appended, while recording and snapshots work
  // as usual.
  ActivityLog log(std::nullopt);
  log.record(entry_named("a"));
  EXPECT_EQ(log.snapshot().size(), 1u);
  EXPECT_EQ(logs.with({"No activity log file path configured; starting with empty in-memory log"}).size(), 1u);
}

}  // namespace
}  // namespace riruza
