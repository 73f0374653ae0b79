/*
 * Checks the text helpers of the page: parsing of port and command input, trimming, local time,
 * path shortening, durations, and the display of users, params and picked paths. Several tests
 * walk a table of inputs and expected outputs. Byte escapes are used where the exact UTF-8 form
 * matters. The time test changes state shared by the whole process, the TZ variable, and restores
 * it at its end.
 */
#include "ui/page_format.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "../support/test_support.hpp"
#include "util/text.hpp"

namespace riruza::ui {
namespace {

TEST(PageFormat, PortText) {
  // An empty optional means refused. The number must fit 16 bits, so 65535 passes and 65536 does
  // not. One leading plus and extra zeros are accepted, but blanks, a minus or a digit outside
  // ASCII are not. The long row of nines would overflow 64 bits as well and must not wrap round to
  // a port.
  const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
      {"3162", 3162}, {"0", 0},     {"+80", 80}, {"0065535", 65535}, {"65535", 65535}, {"65536", {}},
      {"", {}},       {"+", {}},    {"-", {}},   {"-1", {}},         {" 80", {}},      {"80 ", {}},
      {"80a", {}},    {"++80", {}}, {"8 0", {}}, {"1e3", {}},        {"\xd9\xa1", {}}, {"99999999999999999999999", {}},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(parse_port_text(text), port) << text;
}

TEST(PageFormat, CommandList) {
  using List = std::vector<std::string>;
  // Commas and line breaks both separate items, and blank pieces vanish: the lone space in "git,
  // ,make" gives nothing. Order and duplicates are kept, and a space inside an item does not split
  // it.
  const std::pair<std::string, List> cases[] = {
      {"ls, git", {"ls", "git"}},
      {"ls\ngit, ,make", {"ls", "git", "make"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"", {}},
      {" ,\n,, \t", {}},
      {"a,a", {"a", "a"}},
      {"\xc2\xa0ls\xe3\x80\x80", {"ls"}},  // no-break and ideographic spaces
      {"git commit -m", {"git commit -m"}},
  };
  for (const auto& [text, items] : cases) EXPECT_EQ(parse_command_list(text), items) << text;
}

TEST(PageFormat, TrimWhiteSpaceStopsAtBrokenSequence) {
  EXPECT_EQ(text::trim_white_space(" \xe2\x80\x83x\xe2\x80\x83 "), "x");
  // The byte 0xff cannot start a UTF-8 character, so trimming stops there and keeps it.
  EXPECT_EQ(text::trim_white_space(" \xff "), "\xff");
  // These are the first two bytes of the three-byte ideographic space; a cut-off sequence does not
  // count as white space.
  EXPECT_EQ(text::trim_white_space("\xe3\x80"), "\xe3\x80");
  EXPECT_EQ(text::trim_white_space(" \t\n"), "");
}

// The system's `date` is the oracle for local time.
TEST(PageFormat, DatetimeShortInLocalTime) {
  // The value is copied because setenv may invalidate the pointer getenv returned; afterwards the
  // pointer only tells whether TZ was set.
  const char* before = std::getenv("TZ");
  std::string saved = before != nullptr ? before : "";
  for (std::string zone : {"UTC", "Asia/Kolkata", "America/New_York"}) {
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
    // The second stamp shows that fractions are cut, not rounded up to midnight. The third is
    // 19:00 on the day before in UTC, so its date has to change with the zone.
    for (std::string stamp :
         {"2026-03-01T09:15:07Z", "2026-07-01T23:59:59.999999+00:00", "2026-01-01T00:30:00+05:30"}) {
      std::string expected = riruza::test::shell_output("TZ=" + zone + " date -d '" + stamp + "' '+%Y-%m-%d %H:%M:%S'");
      while (!expected.empty() && expected.back() == '\n') expected.pop_back();
      EXPECT_EQ(format_datetime_short(stamp), expected) << zone << " " << stamp;
    }
  }
  // An unset TZ means the system's default zone while an empty one means UTC, so the two cases are
  // restored differently.
  if (before != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  // Text that cannot be read as a timestamp comes back unchanged.
  for (std::string odd : {"", "yesterday", "2026-03-01 09:15:07", "2026-13-01T00:00:00Z"}) {
    EXPECT_EQ(format_datetime_short(odd), odd);
  }
}

TEST(PageFormat, TruncatePathDisplay) {
  std::string forty(40, 'a');
  std::string forty_one = "/" + std::string(39, 'b') + "c";
  EXPECT_EQ(truncate_path_display(forty, 40), forty);
  // The ellipsis counts towards the limit: of 41 characters the first two go and the last 39 stay,
  // 40 in all.
  EXPECT_EQ(truncate_path_display(forty_one, 40), "\u2026" + forty_one.substr(2));
  EXPECT_EQ(truncate_path_display("", 40), "");
  EXPECT_EQ(truncate_path_display("ab", 1), "\u2026");
  // Even a limit of 0 shows the ellipsis when something was cut.
  EXPECT_EQ(truncate_path_display("ab", 0), "\u2026");
  EXPECT_EQ(truncate_path_display("a", 1), "a");
  EXPECT_EQ(truncate_path_display("", 0), "");
  // Characters, not bytes: five two-byte characters.
  std::string accents = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  EXPECT_EQ(truncate_path_display(accents, 5), accents);
  EXPECT_EQ(truncate_path_display(accents, 3), "\u2026\xc3\xa9\xc3\xa9");
}

TEST(PageFormat, Duration) {
  // From 1000 ms on the text has one decimal and never turns into minutes: 61500 gives 61.5s.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0ms"}, {999, "999ms"}, {1000, "1.0s"}, {1234, "1.2s"}, {12345, "12.3s"}, {61500, "61.5s"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(format_duration(ms), text) << ms;
}

TEST(PageFormat, ActingUser) {
  auto user = [](std::string id, std::string email, std::optional<std::string> name, std::optional<std::string> kind,
                 std::optional<NorlOnBehalfOf> behalf) {
    return NorlActingUser{std::move(id), std::move(email), std::move(name), std::move(kind), std::move(behalf)};
  };
  // The long form needs both the agent kind and someone it acts for; otherwise the email is shown,
  // or "(none)" if that is empty. A blank name falls back to the id, but a name with other
  // characters is printed untrimmed, hence the two spaces after " Bot ".
  const std::pair<NorlActingUser, std::string> cases[] = {
      {user("bot-1", "bot@x", "Bot", "agent_service_account", NorlOnBehalfOf{"u-1", std::nullopt}),
       "Bot (agent service account) for u-1"},
      {user("bot-1", "bot@x", "  ", "agent_service_account", NorlOnBehalfOf{"u-1", "Ann"}),
       "bot-1 (agent service account) for Ann"},
      {user("bot-1", "bot@x", " Bot ", "agent_service_account", NorlOnBehalfOf{"u-1", "\t"}),
       " Bot  (agent service account) for u-1"},
      {user("bot-1", "bot@x", "Bot", "agent_service_account", std::nullopt), "bot@x"},
      {user("u-2", "ann@x", "Ann", std::nullopt, NorlOnBehalfOf{"u-1", std::nullopt}), "ann@x"},
      {user("u-2", "", "Ann", "user", std::nullopt), "(none)"},
  };
  for (const auto& [acting, text] : cases) EXPECT_EQ(acting_user_text(acting), text);
}

TEST(PageFormat, Params) {
  EXPECT_EQ(params_text(std::nullopt), "(none)");
  auto params = nlohmann::json::parse(R"({"z": 1, "a": {"path": "x"}})");
  // nlohmann::json keeps object keys sorted, so "a" comes before "z" whatever the input order.
  EXPECT_EQ(params_text(params), "{\n  \"a\": {\n    \"path\": \"x\"\n  },\n  \"z\": 1\n}");
  EXPECT_EQ(params_text(nlohmann::json(nullptr)), "null");
}

TEST(PageFormat, PickedPath) {
  EXPECT_EQ(picked_path_to_input_value(std::nullopt), std::nullopt);
  EXPECT_EQ(picked_path_to_input_value(std::filesystem::path("/home/me/src")), "/home/me/src");
  // A Linux file name may hold bytes that are not UTF-8; the bad byte becomes U+FFFD.
  EXPECT_EQ(picked_path_to_input_value(std::filesystem::path("/tmp/a\xff")), "/tmp/a\xef\xbf\xbd");
}

}  // namespace
}  // namespace riruza::ui
