/*
 * Checks how JSON from the wire becomes records and how records become JSON again. Inbound text
 * goes through wire() into a document and then through a record reader, and the tests compare
 * either the record or the exact error message. Records can arrive as an object with keys or as an
 * array in declaration order, so many cases come in both forms. Outbound records are converted to
 * JSON and compared as whole strings through written(), which makes key order, left-out members
 * and number formats part of the check.
 */
#include "wire/records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "util/json_wire.hpp"

namespace riruza {
namespace {

// Wire text as the session sees it: parsed into a document, then handed to the record reader.
nlohmann::json wire(std::string_view text) {
  auto doc = json::parse_document(text);
  // ASSERT_TRUE returns from a void function and cannot be used here, so a text that does not
  // parse marks the test failed and the caller goes on with a null document.
  EXPECT_TRUE(doc.ok()) << text;
  return doc ? std::move(doc).value() : nlohmann::json();
}

std::string written(const nlohmann::json& doc) { return json::dump(doc); }

// Reduces a read of any record type to its error text, or nullopt when it read, so readers of
// different types fit one Reader signature and one table.
template <class T>
std::optional<std::string> error_of(const json::Read<T>& r) {
  if (r) return std::nullopt;
  return r.error().to_string();
}

using Reader = std::function<std::optional<std::string>(json::Node)>;
// The readers live at namespace scope so that table rows can hold plain pointers to them; a
// pointer stays good for the whole run and no std::function is copied per row.
const Reader kSearchParams = [](json::Node v) { return error_of(read_fs_search_wire_params(v)); };
const Reader kSearchOptions = [](json::Node v) { return error_of(read_resource_search_options(v)); };
const Reader kGitParams = [](json::Node v) { return error_of(read_git_stage_and_commit_params(v)); };
const Reader kActingUser = [](json::Node v) { return error_of(read_acting_user(v)); };
const Reader kOnBehalfOf = [](json::Node v) { return error_of(read_on_behalf_of(v)); };
const Reader kGrant = [](json::Node v) { return error_of(read_grant_sync_entry(v)); };
const Reader kGrants = [](json::Node v) { return error_of(read_grant_sync_entries(v)); };
const Reader kListOptions = [](json::Node v) { return error_of(read_fs_list_options(v)); };

// Each row names a reader, a text and the error it must give, and both the wording and the choice
// of error are compared. An error inside a nested record comes out with no path to it, so an
// acting user with an empty onBehalfOf object says just that userId is missing.
TEST(InboundRecords, MessagesOfEveryForm) {
  struct Case {
    const Reader* reader;
    std::string text;
    std::string error;  // empty: the record reads
  };
  // One value more than the 14 members, with the first 14 of the right types, so the length is the
  // one thing left to refuse.
  const std::string fifteen = R"(["src",true,1,"c","r","a","b",1,2,3,4,"fragment","0",false,null])";
  const std::string fourteen_grant =
      R"(["c","d","n","/r",[],[],"w","wn","p","pn",false,false,null,null])";
  // A short array passes if the missing tail has defaults. If not, the reported length is the
  // position, counted from 0, of the first required member that is missing, not the array's own
  // size: ["c"] as a grant gives 3, because dsId and dsName at 1 and 2 may be absent and rootPath
  // at 3 may not. A default covers a missing list, flag or workspaceId but not a null one. Whole
  // floats such as 2.0 are refused for u64, and a negative integer is a wrong value, not a wrong
  // type.
  const Case cases[] = {
      // fs.search params and the options inside them
      {&kSearchParams, "{}", "missing field `options`"},
      {&kSearchParams, R"({"options":{}})", ""},
      {&kSearchParams, R"({"options":null})", "invalid type: null, expected struct NorlResourceSearchOptions"},
      {&kSearchParams, R"({"options":"deep"})",
       "invalid type: string \"deep\", expected struct NorlResourceSearchOptions"},
      {&kSearchParams, R"({"options":{"caseSensitive":"yes"}})",
       "invalid type: string \"yes\", expected a boolean"},
      {&kSearchParams, R"({"options":{"sizeMin":-1}})", "invalid value: integer `-1`, expected u64"},
      {&kSearchParams, R"({"options":{"pageSize":2.5}})", "invalid type: floating point `2.5`, expected u64"},
      {&kSearchParams, R"({"options":{"pageSize":2.0}})", "invalid type: floating point `2.0`, expected u64"},
      {&kSearchParams, R"({"options":{"path":5}})", "invalid type: integer `5`, expected a string"},
      {&kSearchParams, R"({"options":{"regexPattern":1}})", "invalid type: integer `1`, expected a boolean"},
      {&kSearchParams, R"({"options":{"limit":"ignored","path":null}})", ""},
      {&kSearchParams, R"({"options":["src"]})", ""},
      {&kSearchParams, R"({"options":[]})", ""},
      {&kSearchParams, R"({"options":)" + fifteen + "}", "invalid length 15, expected fewer elements in array"},
      {&kSearchParams, "[]", "invalid length 0, expected struct NorlFsSearchWireParams with 1 element"},
      {&kSearchParams, "[{}]", ""},
      {&kSearchParams, "[null]", "invalid type: null, expected struct NorlResourceSearchOptions"},
      {&kSearchParams, "[{},1]", "invalid length 2, expected fewer elements in array"},
      {&kSearchParams, R"("x")", "invalid type: string \"x\", expected struct NorlFsSearchWireParams"},
      {&kSearchParams, "null", "invalid type: null, expected struct NorlFsSearchWireParams"},
      {&kSearchOptions, "true", "invalid type: boolean `true`, expected struct NorlResourceSearchOptions"},
      {&kSearchOptions, "[null,null,null,null,null,null,null,null,null,null,null,null,null,null]", ""},
      // git.stageAndCommit params
      {&kGitParams, R"([["a"]])", "invalid length 1, expected struct NorlGitStageAndCommitParams with 2 elements"},
      {&kGitParams, R"([["a"],"m"])", ""},
      {&kGitParams, R"([["a"],"m",null])", "invalid length 3, expected fewer elements in array"},
      {&kGitParams, R"({"changedResources":[],"message":"m"})", ""},
      {&kGitParams, R"({"message":"m"})", "missing field `changedResources`"},
      {&kGitParams, R"({"changedResources":["a"]})", "missing field `message`"},
      {&kGitParams, R"({"changedResources":null,"message":"m"})", "invalid type: null, expected a sequence"},
      {&kGitParams, R"({"changedResources":"a","message":"m"})", "invalid type: string \"a\", expected a sequence"},
      {&kGitParams, R"({"changedResources":[1],"message":"m"})", "invalid type: integer `1`, expected a string"},
      {&kGitParams, R"({"changedResources":["a"],"message":null})", "invalid type: null, expected a string"},
      {&kGitParams, "5", "invalid type: integer `5`, expected struct NorlGitStageAndCommitParams"},
      // acting user and its delegating user
      {&kActingUser, R"({"userId":"u","email":"e"})", ""},
      {&kActingUser, R"({"UserId":"u","email":"e"})", "missing field `userId`"},
      {&kActingUser, R"({"userId":"u"})", "missing field `email`"},
      {&kActingUser, R"({"userId":"u","email":null})", "invalid type: null, expected a string"},
      {&kActingUser, R"({"userId":"u","email":"e","name":1})", "invalid type: integer `1`, expected a string"},
      {&kActingUser, R"({"userId":"u","email":"e","name":null,"kind":null,"onBehalfOf":null})", ""},
      {&kActingUser, R"({"userId":"u","email":"e","onBehalfOf":{}})", "missing field `userId`"},
      {&kActingUser, R"({"userId":"u","email":"e","onBehalfOf":[]})",
       "invalid length 0, expected struct NorlOnBehalfOf with 2 elements"},
      {&kActingUser, R"({"userId":"u","email":"e","onBehalfOf":"x"})",
       "invalid type: string \"x\", expected struct NorlOnBehalfOf"},
      {&kActingUser, R"({"userId":"u","email":"e","onBehalfOf":["o"]})", ""},
      {&kActingUser, R"(["u"])", "invalid length 1, expected struct NorlActingUser with 5 elements"},
      {&kActingUser, R"(["u","e"])", ""},
      {&kActingUser, R"(["u","e",null,null,null])", ""},
      {&kActingUser, R"(["u","e",null,null,null,null])", "invalid length 6, expected fewer elements in array"},
      {&kActingUser, "null", "invalid type: null, expected struct NorlActingUser"},
      {&kOnBehalfOf, R"(["o","n","x"])", "invalid length 3, expected fewer elements in array"},
      {&kOnBehalfOf, R"({"name":"n"})", "missing field `userId`"},
      // grants
      {&kGrant, R"({"dsConnectionId":"c","rootPath":"/r"})", ""},
      {&kGrant, R"({"rootPath":"/r"})", "missing field `dsConnectionId`"},
      {&kGrant, R"({"dsConnectionId":"c"})", "missing field `rootPath`"},
      {&kGrant, R"({"dsConnectionId":"c","rootPath":"/r","workspaceId":null})",
       "invalid type: null, expected a string"},
      {&kGrant, R"({"dsConnectionId":"c","rootPath":"/r","allowedCommands":null})",
       "invalid type: null, expected a sequence"},
      {&kGrant, R"({"dsConnectionId":"c","rootPath":"/r","capabilities":[true]})",
       "invalid type: boolean `true`, expected a string"},
      {&kGrant, R"({"dsConnectionId":"c","rootPath":"/r","revoked":null})", "invalid type: null, expected a boolean"},
      {&kGrant, R"({"dsConnectionId":"c","rootPath":"/r","disabled":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {&kGrant, R"({"dsConnectionId":"c","rootPath":"/r","dsId":null,"dsName":null,"projectId":null,)"
                R"("projectName":null,"reason":null})",
       ""},
      {&kGrant, R"({"dsConnectionId":7,"rootPath":"/r"})", "invalid type: integer `7`, expected a string"},
      {&kGrant, R"(["c"])", "invalid length 3, expected struct NorlGrantSyncEntry with 13 elements"},
      {&kGrant, R"(["c",null,null,"/r"])", ""},
      {&kGrant, R"(["c",null,null,"/r",null])", "invalid type: null, expected a sequence"},
      {&kGrant, fourteen_grant, "invalid length 14, expected fewer elements in array"},
      {&kGrants, "[[]]", "invalid length 0, expected struct NorlGrantSyncEntry with 13 elements"},
      {&kGrant, "\"c\"", "invalid type: string \"c\", expected struct NorlGrantSyncEntry"},
      {&kGrants, "{}", "invalid type: map, expected a sequence"},
      {&kGrants, "[]", ""},
      {&kGrants, R"([{"dsConnectionId":"a","rootPath":"/a"},{"dsConnectionId":"b"}])", "missing field `rootPath`"},
      // fs.list options
      {&kListOptions, "{}", ""},
      {&kListOptions, "[]", ""},
      {&kListOptions, R"([1,2,"t"])", ""},
      {&kListOptions, R"([1,2,"t",4])", "invalid length 4, expected fewer elements in array"},
      {&kListOptions, R"("deep")", "invalid type: string \"deep\", expected struct NorlFsListOptions"},
      {&kListOptions, R"({"pageSize":-1})", "invalid value: integer `-1`, expected u64"},
      {&kListOptions, R"({"pageSize":"10"})", "invalid type: string \"10\", expected u64"},
  };
  for (const auto& c : cases) {
    // The parsed document is a temporary that lasts until this statement ends. By then the result
    // is a plain string, so nothing can point back into the document.
    auto error = (*c.reader)(wire(c.text));
    if (c.error.empty()) {
      EXPECT_FALSE(error) << c.text << ": " << error.value_or("");
    } else {
      EXPECT_EQ(error.value_or("(reads)"), c.error) << c.text;
    }
  }
}

TEST(InboundRecords, TheStrictTextReaderGivesTheSameMessagesWithPositions) {
  // The raw string holds the line break and the two spaces after it, and both count towards the
  // position; reindenting this literal changes the expected column.
  auto doc = json::parse(R"({"dsConnectionId":"c",
  "rootPath":"/r", "workspaceId": null})");
  ASSERT_TRUE(doc.ok());
  auto r = read_grant_sync_entry(*doc);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "invalid type: null, expected a string at line 2 column 38");
}

TEST(InboundRecords, NullAbsentAndDefaultedMembers) {
  // Just the two required keys are given, plus an unknown one that must be ignored.
  auto minimal = read_grant_sync_entry(wire(R"({"dsConnectionId":"c","rootPath":"/r","extra":{"x":[1]}})"));
  ASSERT_TRUE(minimal.ok());
  // A missing workspace id or name becomes an empty string, while the other missing texts stay
  // absent; lists come out empty and flags false.
  EXPECT_EQ(*minimal, (NorlGrantSyncEntry{"c", {}, {}, "/r", {}, {}, "", "", {}, {}, false, false, {}}));

  auto full = read_grant_sync_entry(wire(
      R"({"dsConnectionId":"c","dsId":"d","dsName":"n","rootPath":"/r","allowedCommands":["git"],)"
      R"("capabilities":["read","write"],"workspaceId":"w","workspaceName":"wn","projectId":"p",)"
      R"("projectName":"pn","revoked":true,"disabled":true,"reason":"why"})"));
  ASSERT_TRUE(full.ok());
  const NorlGrantSyncEntry expected{"c",   "d",  "n",  "/r", {"git"}, {"read", "write"}, "w", "wn", "p", "pn",
                                    true, true, "why"};
  EXPECT_EQ(*full, expected);

  // The array form is the declaration order.
  auto array = read_grant_sync_entry(
      wire(R"(["c","d","n","/r",["git"],["read","write"],"w","wn","p","pn",true,true,"why"])"));
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(*array, expected);

  // The array holds one value, which lands in the first declared member; the other members must
  // equal those of a default record.
  auto search = read_fs_search_wire_params(wire(R"({"options":["src"]})"));
  ASSERT_TRUE(search.ok());
  NorlResourceSearchOptions only_path;
  only_path.path = "src";
  EXPECT_EQ(search->options, only_path);

  // The numbers 3, 1, 2, 4 and 5 differ from one another, as do the texts, so two numbers or two
  // texts swapped by the reader would show. The keyed form below must give the same record.
  auto all = read_resource_search_options(wire(
      R"(["p",true,3,"c","r","a","b",1,2,4,5,"detailed","10",true])"));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, (NorlResourceSearchOptions{"p", true, 3, "c", "r", "a", "b", 1, 2, 4, 5, "detailed", "10", true}));
  auto by_key = read_resource_search_options(wire(
      R"({"path":"p","caseSensitive":true,"pageSize":3,"contentPattern":"c","resourcePattern":"r",)"
      R"("dateAfter":"a","dateBefore":"b","sizeMin":1,"sizeMax":2,"contextLines":4,"maxMatchesPerFile":5,)"
      R"("resultLevel":"detailed","pageToken":"10","regexPattern":true})"));
  ASSERT_TRUE(by_key.ok());
  EXPECT_EQ(*by_key, *all);

  auto user = read_acting_user(wire(R"({"userId":"u","email":"e","kind":"agent","onBehalfOf":{"userId":"o"}})"));
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(*user, (NorlActingUser{"u", "e", std::nullopt, "agent", NorlOnBehalfOf{"o", std::nullopt}}));
  // The null at the fourth place leaves kind absent without shifting the nested user, itself an
  // array here, out of the fifth.
  auto user_array = read_acting_user(wire(R"(["u","e","n",null,["o","m"]])"));
  ASSERT_TRUE(user_array.ok());
  EXPECT_EQ(*user_array, (NorlActingUser{"u", "e", "n", std::nullopt, NorlOnBehalfOf{"o", "m"}}));

  // 2^64 - 1 is the largest depth that fits and must arrive exact. One more is refused instead of
  // wrapping to 0 or being rounded.
  auto max = read_fs_list_options(wire(R"({"depth":18446744073709551615})"));
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(max->depth, std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(read_fs_list_options(wire(R"({"depth":18446744073709551616})")).ok());
}

TEST(InboundRecords, RepeatedKeysInWireTextKeepTheLastValue) {
  // Each key is repeated and the repeats come in the opposite order, so the last value wins by key
  // and not by place. The lists show replacement too: ["a"] gives way to ["b","c"] and is not
  // joined to it.
  auto git = read_git_stage_and_commit_params(
      wire(R"({"changedResources":["a"],"message":"a","message":"b","changedResources":["b","c"]})"));
  ASSERT_TRUE(git.ok());
  EXPECT_EQ(git->message, "b");
  EXPECT_EQ(git->changed_resources, (std::vector<std::string>{"b", "c"}));

  auto grants = read_grant_sync_entries(
      wire(R"([{"dsConnectionId":"a","rootPath":"/x","revoked":true,"rootPath":"/y","revoked":false}])"));
  ASSERT_TRUE(grants.ok());
  ASSERT_EQ(grants->size(), 1u);
  EXPECT_EQ((*grants)[0].root_path, "/y");
  EXPECT_FALSE((*grants)[0].revoked);

  // A repeated null after a value is the last value too.
  auto refused = read_git_stage_and_commit_params(wire(R"({"changedResources":[],"message":"m","message":null})"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "invalid type: null, expected a string");
}

// Here the reader takes the whole params, looks for options itself and gives a default record
// where the strict reader would give an error. It is all or nothing: {"pageSize":"10","depth":2}
// loses the good depth with the bad page size. Params that are not an object, such as an array
// around one, give defaults too. In the array form the places are depth, page size, page token, so
// [null,5] sets the page size.
TEST(InboundRecords, ListOptionsAreReadLeniently) {
  struct Case {
    std::string params;
    NorlFsListOptions expected;
  };
  const Case cases[] = {
      {R"({"path":"."})", {}},
      {R"({"options":"deep"})", {}},
      {R"({"options":null})", {}},
      {R"({"options":{"pageSize":-1}})", {}},
      {R"({"options":{"pageSize":"10","depth":2}})", {}},
      {R"({"options":{"depth":1.5,"pageSize":10}})", {}},
      {R"({"options":{"depth":2,"pageSize":10,"pageToken":"20","other":true}})", {2, 10, "20"}},
      {R"({"options":[null,5]})", {std::nullopt, 5, std::nullopt}},
      {R"([{"options":{"pageSize":10}}])", {}},
      {R"("options")", {}},
      {"null", {}},
  };
  for (const auto& c : cases) {
    auto params = json::parse_document(c.params);
    ASSERT_TRUE(params.ok()) << c.params;
    EXPECT_EQ(read_fs_list_options_lenient(*params), c.expected) << c.params;
  }
}

NorlTextMatch full_text_match() {
  // Starts from a default match and never sets the type; the value "text" in the expected JSON
  // comes from the record itself.
  NorlTextMatch m;
  m.resource_uri = "file:./a.md";
  m.line_number = 3;
  // The end is exclusive: characters 4 to 8 of "the error here" are "error", so the range is 4 to
  // 9.
  m.character_range = {4, 9};
  m.text = "the error here";
  m.context = NorlTextMatchContext{"one\ntwo", "four"};
  return m;
}

NorlContentMatch full_content_match() {
  // The same hit as full_text_match(), but the context is a list of lines on each side where that
  // one joins them with a line break.
  return NorlContentMatch{3, "the error here", {"one", "two"}, {"four"}, 4, 9};
}

TEST(OutboundRecords, KeysSortedAbsentLeftOutListsAlwaysWritten) {
  NorlResourceMetadata listing_full{"a.md", "file", "file:./a.md", "text/markdown", "text", "x", 12,
                                    "2024-05-01T00:00:00+00:00", "local"};
  // Four members are absent here and must vanish from the JSON, key and all: name, extraType, size
  // and accessMethod.
  NorlResourceMetadata listing_bare{std::nullopt, "directory", "file:./d", "application/directory", "text",
                                    std::nullopt, std::nullopt, "2024-05-01T00:00:00+00:00", std::nullopt};

  NorlResourceSuggestion suggestion_full{"/r", "src/a.rs", false, 7, "2024-01-02T03:04:05+00:00", "Repo"};
  NorlResourceSuggestion suggestion_bare{"/r", "src", true, std::nullopt, std::nullopt, std::nullopt};

  // With no metadata and no matches given, resourceMetadata is still written as {} and matches as
  // [], but contentMatches is left out.
  NorlResourceMatch hit_path_only{"file:./a.md", "a.md", "file", {}, {}, {}, 1.0};
  NorlResourceMatch hit_full{"file:./a.md",
                             "a.md",
                             "file",
                             NorlResourceMetadataBrief{"a.md", "2024-05-01T00:00:00+00:00", 12, "text/markdown"},
                             {full_text_match()},
                             {full_content_match()},
                             0.5};
  // JSON has no way to write NaN or infinity. The score keeps its key and its value becomes null,
  // unlike an absent member, whose key goes.
  NorlResourceMatch hit_nan = hit_path_only;
  hit_nan.score = std::numeric_limits<double>::quiet_NaN();
  NorlResourceMatch hit_inf = hit_path_only;
  hit_inf.score = -std::numeric_limits<double>::infinity();

  NorlTextMatch text_bare;
  // A size of 0 is a value and must be written; a test for zero in place of a test for absence
  // would drop it.
  NorlResourceMetadataBrief brief_size_only{std::nullopt, std::nullopt, 0, std::nullopt};

  // The two roots have opposite flags, so followSymlinks and readOnly cannot be swapped unnoticed.
  DevicePolicyReport report{{RootPathOption{"/home/u/src", true, false}, RootPathOption{"/srv", false, true}},
                            {"git", "make"},
                            {"read", "list"}};

  // The largest u64 must come out with its full digits; passing through a double would round it.
  DeviceBrowseEntry browse_full{"a.txt", "/home/u/a.txt", false, 18446744073709551615ull,
                                "2024-05-01T00:00:00.5+00:00"};
  DeviceBrowseEntry browse_dir{"src", "/home/u/src", true, std::nullopt, std::nullopt};

  struct Case {
    nlohmann::json value;
    std::string text;
  };
  // totalMatches is written when it is 0 but not when it is absent, and it is separate from the
  // list: one match may come with a total of 45. The empty responses show that lists and hasMore
  // are written even in a default record.
  const Case cases[] = {
      {listing_full,
       R"({"accessMethod":"local","contentType":"text","extraType":"x","lastModified":"2024-05-01T00:00:00+00:00",)"
       R"("mimeType":"text/markdown","name":"a.md","size":12,"type":"file","uri":"file:./a.md"})"},
      {listing_bare,
       R"({"contentType":"text","lastModified":"2024-05-01T00:00:00+00:00","mimeType":"application/directory",)"
       R"("type":"directory","uri":"file:./d"})"},
      {NorlResourceSuggestionsResponse{}, R"({"hasMore":false,"suggestions":[]})"},
      {NorlResourceSuggestionsResponse{{suggestion_full, suggestion_bare}, true},
       R"({"hasMore":true,"suggestions":[{"dataSourceName":"Repo","dataSourceRoot":"/r","isDirectory":false,)"
       R"("modified":"2024-01-02T03:04:05+00:00","path":"src/a.rs","size":7},)"
       R"({"dataSourceRoot":"/r","isDirectory":true,"path":"src"}]})"},
      {NorlResourceSearchResult{}, R"({"matches":[]})"},
      {NorlResourceSearchResult{{}, 0, "Path escapes root"},
       R"({"errorMessage":"Path escapes root","matches":[],"totalMatches":0})"},
      {NorlResourceSearchResult{{hit_path_only}, 45, std::nullopt},
       R"({"matches":[{"matches":[],"resourceMetadata":{},"resourcePath":"a.md","resourceType":"file",)"
       R"("resourceUri":"file:./a.md","score":1.0}],"totalMatches":45})"},
      {hit_full,
       R"({"contentMatches":[{"content":"the error here","contextAfter":["four"],"contextBefore":["one","two"],)"
       R"("lineNumber":3,"matchEnd":9,"matchStart":4}],)"
       R"("matches":[{"characterRange":{"end":9,"start":4},"context":{"after":"four","before":"one\ntwo"},)"
       R"("lineNumber":3,"resourceUri":"file:./a.md","text":"the error here","type":"text"}],)"
       R"("resourceMetadata":{"lastModified":"2024-05-01T00:00:00+00:00","mimeType":"text/markdown","size":12,)"
       R"("title":"a.md"},"resourcePath":"a.md","resourceType":"file","resourceUri":"file:./a.md","score":0.5})"},
      {hit_nan,
       R"({"matches":[],"resourceMetadata":{},"resourcePath":"a.md","resourceType":"file",)"
       R"("resourceUri":"file:./a.md","score":null})"},
      {hit_inf,
       R"({"matches":[],"resourceMetadata":{},"resourcePath":"a.md","resourceType":"file",)"
       R"("resourceUri":"file:./a.md","score":null})"},
      {text_bare, R"({"characterRange":{"end":0,"start":0},"resourceUri":"","text":"","type":"text"})"},
      {brief_size_only, R"({"size":0})"},
      {NorlContentMatch{},
       R"({"content":"","contextAfter":[],"contextBefore":[],"lineNumber":0,"matchEnd":0,"matchStart":0})"},
      {report,
       R"({"allowedCommands":["git","make"],"capabilities":["read","list"],"rootPaths":[)"
       R"({"followSymlinks":true,"path":"/home/u/src","readOnly":false},)"
       R"({"followSymlinks":false,"path":"/srv","readOnly":true}]})"},
      {DevicePolicyReport{}, R"({"allowedCommands":[],"capabilities":[],"rootPaths":[]})"},
      {browse_full,
       R"({"isDirectory":false,"modifiedAt":"2024-05-01T00:00:00.5+00:00","name":"a.txt","path":"/home/u/a.txt",)"
       R"("size":18446744073709551615})"},
      {browse_dir, R"({"isDirectory":true,"name":"src","path":"/home/u/src"})"},
      {std::vector<DeviceBrowseEntry>{}, "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.value), c.text);
}

TEST(OutboundRecords, PolicyReportLeavesPathAdditionsLocal) {
  DevicePolicy policy;
  // Capabilities are not set here, yet the report lists read, list and search. path_additions is
  // set so that its absence from the report means something.
  policy.root_paths = {RootPathOption{"/p", false, false}};
  policy.allowed_commands = {"ls"};
  policy.path_additions = {"/opt/bin"};
  auto report = make_device_policy_report(policy);
  EXPECT_EQ(written(report),
            R"({"allowedCommands":["ls"],"capabilities":["read","list","search"],)"
            R"("rootPaths":[{"followSymlinks":false,"path":"/p","readOnly":false}]})");
}

// The activity file's form of the acting user (its lines are checked byte for byte with the log).
TEST(OutboundRecords, ActingUserReadsBackFromTheActivityFilesForm) {
  struct Case {
    NorlActingUser user;
    std::string text;
  };
  // Keys stand in declaration order here, not sorted as in the outbound tests; the reader goes by
  // key, so the order does not matter. The first row shows that a required email may be empty,
  // though it may not be missing.
  const Case cases[] = {
      {{"unknown", "", std::nullopt, std::nullopt, std::nullopt}, R"({"userId":"unknown","email":""})"},
      {{"u", "e", "Ann", "human", NorlOnBehalfOf{"o", "Bob"}},
       R"({"userId":"u","email":"e","name":"Ann","kind":"human","onBehalfOf":{"userId":"o","name":"Bob"}})"},
      {{"u", "e", std::nullopt, "bot", NorlOnBehalfOf{"o", std::nullopt}},
       R"({"userId":"u","email":"e","kind":"bot","onBehalfOf":{"userId":"o"}})"},
  };
  for (const auto& c : cases) {
    auto back = read_acting_user(wire(c.text));
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back, c.user);
  }
}

}  // namespace
}  // namespace riruza
