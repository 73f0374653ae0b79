/*
 * Checks how a pairing reply becomes a connection id and token or an error text, and how tokens
 * are kept in the desktop keychain. The first part is a table that calls the parser alone. The
 * keychain part crosses two clients of one service: what the store writes is read back with
 * secret-tool, and what secret-tool writes is read through the store. Items can outlive the test
 * that made them, so the fixture's tests keep to hub names of their own.
 */
#include "core/credentials.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "../support/test_support.hpp"

namespace riruza {
namespace {

using test::run_process;

// Statuses 200 to 299 count as success, and 199, 299 and 300 probe the edges. A success body must
// yield both values, from an object in either member order or from an array with the id first. A
// failure body is searched only for a text `error`: where that is missing, null, a number or given
// twice, or the body is no JSON, the message stops after the status.
TEST(PairingResponse, Table) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string error;  // empty: success with the two values below
    std::string connection_id = {};
    std::string token = {};
  };
  // Columns count from 1 up to the character where reading stopped: 22 is the closing brace of the
  // object without a token, 32 the last letter of null, and 39 the closing quote of the second
  // `token` key. An empty body gives column 0, as nothing was read.
  const Case cases[] = {
      {200, R"({"connectionId":"c-1","token":"t-1"})", "", "c-1", "t-1"},
      {201, R"({"token":"t-2","connectionId":"c-2","expiresAt":"2026-01-01"})", "", "c-2", "t-2"},
      {299, R"(["c-3","t-3"])", "", "c-3", "t-3"},
      {200, R"({"connectionId":"c-1"})",
       "Pairing succeeded (HTTP 200) but the response body could not be parsed: missing field `token` at line 1 "
       "column 22"},
      {200, "",
       "Pairing succeeded (HTTP 200) but the response body could not be parsed: EOF while parsing a value at line 1 "
       "column 0"},
      {204, R"({"connectionId":"c","token":null})",
       "Pairing succeeded (HTTP 204) but the response body could not be parsed: invalid type: null, expected a "
       "string at line 1 column 32"},
      {200, R"({"connectionId":"c","token":"a","token":"b"})",
       "Pairing succeeded (HTTP 200) but the response body could not be parsed: duplicate field `token` at line 1 "
       "column 39"},
      {400, R"({"error":"Invalid or expired pairing code"})",
       "Pairing exchange failed (HTTP 400): Invalid or expired pairing code"},
      {404, R"({"error":"gone","detail":5})", "Pairing exchange failed (HTTP 404): gone"},
      {400, "", "Pairing exchange failed (HTTP 400)"},
      {400, "Bad Request", "Pairing exchange failed (HTTP 400)"},
      {400, R"({"error":null})", "Pairing exchange failed (HTTP 400)"},
      {400, R"({"message":"no error member"})", "Pairing exchange failed (HTTP 400)"},
      {400, R"({"error":42})", "Pairing exchange failed (HTTP 400)"},
      {500, R"({"error":"a","error":"b"})", "Pairing exchange failed (HTTP 500)"},
      {302, R"({"connectionId":"c","token":"t"})", "Pairing exchange failed (HTTP 302)"},
      {199, R"({"error":"early"})", "Pairing exchange failed (HTTP 199): early"},
      {300, R"({"error":"moved"})", "Pairing exchange failed (HTTP 300): moved"},
  };
  for (const auto& c : cases) {
    auto r = parse_pairing_response(c.status, c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.status << " " << c.body << ": " << r.error();
      EXPECT_EQ(r->connection_id, c.connection_id);
      EXPECT_EQ(r->token, c.token);
    } else {
      ASSERT_FALSE(r.ok()) << c.status << " " << c.body;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// The keychain tests talk to the real Secret Service of a private session (with-keyring.sh);
// secret-tool, another client of the same service, is the oracle.
class Keyring : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so without the variable no fixture test
    // stores or deletes anything in the user's own keychain. Only its presence counts, not its
    // value.
    if (std::getenv("RIRUZA_TEST_KEYRING") == nullptr) {
      GTEST_SKIP() << "needs the private Secret Service of tests/support/with-keyring.sh";
    }
  }

  // What secret-tool finds for the hub; nullopt when it finds nothing.
  static std::optional<std::string> lookup(const std::string& hub) {
    auto r = run_process({"secret-tool", "lookup", "service", "qx-bridge", "account", hub});
    if (r.exit_code != 0) return std::nullopt;
    return r.out;
  }
  static int items(const std::string& hub) {
    // Without --all a duplicate could go unseen. Each match is headed by its object path in
    // brackets, so counting "[/" counts items; tokens and labels used with this must not contain
    // that pair themselves.
    auto r = run_process({"secret-tool", "search", "--all", "service", "qx-bridge", "account", hub});
    int n = 0;
    for (std::size_t at = r.out.find("[/"); at != std::string::npos; at = r.out.find("[/", at + 1)) ++n;
    return n;
  }

  KeyringCredentialStore store;
};

TEST_F(Keyring, MissingEntryIsNoError) {
  auto got = store.get_token("never-paired");
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  // Two layers: ok() says that the keychain could be read, the optional inside says whether it
  // held a token. Deleting a token that was never there succeeds too.
  EXPECT_FALSE(*got);
  auto deleted = store.delete_token("never-paired");
  EXPECT_TRUE(deleted.ok()) << deleted.error().to_string();
}

TEST_F(Keyring, StoreReplaceDelete) {
  ASSERT_TRUE(store.store_token("Cloud", "first").ok());
  EXPECT_EQ(lookup("Cloud"), "first");
  ASSERT_TRUE(store.store_token("Cloud", "second").ok());
  EXPECT_EQ(lookup("Cloud"), "second");
  // A second item next to the first could still let the lookup above return the new token; only
  // the count shows that the old one was replaced.
  EXPECT_EQ(items("Cloud"), 1);
  auto got = store.get_token("Cloud");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "second");
  ASSERT_TRUE(store.delete_token("Cloud").ok());
  EXPECT_EQ(lookup("Cloud"), std::nullopt);
  EXPECT_EQ(*store.get_token("Cloud"), std::nullopt);
}

// `Lab` and `lab` differ only in case and the third name begins with `Lab`, so folding case or
// matching a prefix would mix up their tokens or delete too much.
TEST_F(Keyring, HubsAreIndependentAndTheNameIsTheWholeKey) {
  ASSERT_TRUE(store.store_token("Lab", "lab-token").ok());
  ASSERT_TRUE(store.store_token("lab", "other-token").ok());
  ASSERT_TRUE(store.store_token("Lab \xF0\x9F\x94\xAC 'quoted'", "unicode-token").ok());
  EXPECT_EQ(lookup("Lab"), "lab-token");
  EXPECT_EQ(lookup("lab"), "other-token");
  ASSERT_TRUE(store.delete_token("Lab").ok());
  EXPECT_EQ(lookup("Lab"), std::nullopt);
  EXPECT_EQ(*store.get_token("lab"), "other-token");
  EXPECT_EQ(*store.get_token("Lab \xF0\x9F\x94\xAC 'quoted'"), "unicode-token");
}

TEST_F(Keyring, TokensStoredByOtherClientsAreFound) {
  auto stored = run_process({"secret-tool", "store", "--label=pasted by hand", "service", "qx-bridge", "account",
                             "Manual"},
                            {}, 30000, "tok en\nwith \xC3\xA9");
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  auto got = store.get_token("Manual");
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(*got, "tok en\nwith \xC3\xA9");
  // Another service's entry for the same account is not ours.
  ASSERT_EQ(run_process({"secret-tool", "store", "--label=x", "service", "other", "account", "Elsewhere"}, {}, 30000,
                        "not-ours")
                .exit_code,
            0);
  EXPECT_EQ(*store.get_token("Elsewhere"), std::nullopt);
}

// Items other clients leave for a hub carry no schema name or another one; a store must leave the
// new token as the hub's only item, or a later read may pick the old one.
TEST_F(Keyring, StoringReplacesEveryItemAReadWouldFind) {
  struct Case {
    std::string hub;
    std::vector<std::vector<std::string>> seeds;  // extra attributes of each item secret-tool stores first
    bool stored_by_us_first;
  };
  // `{{}}` is one seed without extra attributes, not an empty list; the second row has two seeds,
  // the latter under a foreign schema name.
  const Case cases[] = {
      {"Seeded", {{}}, false},
      {"Two clients", {{}, {"xdg:schema", "org.example.Other"}}, false},
      {"Ours and theirs", {{}}, true},
      {"Only a foreign schema", {{"xdg:schema", "org.example.Other"}}, true},
  };
  auto seed = [](const std::string& service, const std::string& account, const std::vector<std::string>& extra,
                 const std::string& secret) {
    std::vector<std::string> argv{"secret-tool", "store", "--label=left by another client", "service", service,
                                  "account", account};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = run_process(argv, {}, 30000, secret);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  // Same service but another account: no store in the loop may touch it, which the last two checks
  // confirm.
  seed("qx-bridge", "Neighbour", {}, "neighbour-token");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hub);
    if (c.stored_by_us_first) {
      ASSERT_TRUE(store.store_token(c.hub, "ours-old").ok());
    }
    for (std::size_t i = 0; i < c.seeds.size(); ++i) seed("qx-bridge", c.hub, c.seeds[i], "old-" + std::to_string(i));
    // Same account under another service. Clearing out by account alone would take this item too.
    seed("another-service", c.hub, {}, "not-ours");
    ASSERT_TRUE(store.store_token(c.hub, "new").ok());
    EXPECT_EQ(items(c.hub), 1);
    EXPECT_EQ(lookup(c.hub), "new");
    auto got = store.get_token(c.hub);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(*got, "new");
    auto theirs = run_process({"secret-tool", "lookup", "service", "another-service", "account", c.hub});
    EXPECT_EQ(theirs.out, "not-ours");
  }
  EXPECT_EQ(lookup("Neighbour"), "neighbour-token");
  EXPECT_EQ(items("Neighbour"), 1);
}

TEST_F(Keyring, TokenBytesSurviveExactly) {
  // The length is given because construction from a plain literal would stop at the zero byte and
  // keep only `a`. The 8 bytes are a, zero, b, blank, three for one character and the line break.
  std::string token("a\0b \xE2\x9C\x93\n", 8);
  ASSERT_TRUE(store.store_token("Bytes", token).ok());
  EXPECT_EQ(lookup("Bytes"), token);
  auto got = store.get_token("Bytes");
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(*got, token);
}

TEST_F(Keyring, StoredSecretThatIsNotTextIsAReadError) {
  // 0xFF and 0xFE occur nowhere in UTF-8. The item exists, so the answer has to be an error; an
  // empty optional would say that the hub has no token.
  ASSERT_EQ(run_process({"secret-tool", "store", "--label=x", "service", "qx-bridge", "account", "Binary"}, {}, 30000,
                        "\xff\xfe")
                .exit_code,
            0);
  auto got = store.get_token("Binary");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(),
            "Credential store error: Failed to read token from OS keychain for hub 'Binary': the stored secret is not "
            "valid UTF-8 text");
}

TEST_F(Keyring, AccountNameTheKeychainCannotHoldIsAnAccessError) {
  const std::string bad = "bad\xff";
  const std::string expected = "Credential store error: Failed to access OS keychain entry for hub 'bad\xff': account "
                               "name is not valid UTF-8 text";
  // The three calls give the same text, which speaks of access and not of reading, storing or
  // deleting. The bad byte appears in it unchanged.
  EXPECT_EQ(store.store_token(bad, "t").error().to_string(), expected);
  EXPECT_EQ(store.get_token(bad).error().to_string(), expected);
  EXPECT_EQ(store.delete_token(bad).error().to_string(), expected);
}

// libsecret keeps its connection for the life of the process, so an unreachable bus is tried in a
// fresh child process.
TEST(KeyringDeathTest, UnreachableBusNamesTheHubAndTheClientError) {
  // This style starts the test binary anew for the child instead of only forking, so no connection
  // made earlier is carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child sets the bus address before its store is built, compares the texts itself and
  // reports by exit code, 0 for a match. What it got goes to stderr, where a mismatch can be read.
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/riruza-bus", 1);
        unsetenv("DISPLAY");
        KeyringCredentialStore store;
        std::string got = store.get_token("Lab").error().to_string() + "\n" +
                          store.store_token("Lab", "t").error().to_string() + "\n" +
                          store.delete_token("Lab").error().to_string();
        const std::string expected =
            "Credential store error: Failed to read token from OS keychain for hub 'Lab': Could not connect: No such "
            "file or directory\n"
            "Credential store error: Failed to store token in OS keychain for hub 'Lab': Could not connect: No such "
            "file or directory\n"
            "Credential store error: Failed to delete token from OS keychain for hub 'Lab': Could not connect: No "
            "such file or directory";
        std::fprintf(stderr, "%s\n", got.c_str());
        std::_Exit(got == expected ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace riruza
