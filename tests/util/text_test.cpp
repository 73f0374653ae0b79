/*
 * Checks text quoting and escaping, UTF-8 replacement and RFC 3339 times, mostly through tables of
 * inputs and expected strings. Formatting and parsing of times are tied together by reading
 * formatted text back to the same time point. One test runs random seconds and fractions through
 * the formatter and compares them with a reference built from the C library, using a fixed seed so
 * a failure can be repeated.
 */
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <optional>
#include <tuple>

#include <gtest/gtest.h>

#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace riruza {
namespace {

TEST(Text, QuotedAndEscaped) {
  struct Case {
    std::string in, quoted, escaped;
  };
  // Both functions escape control characters and replace bad UTF-8, but just quoted() adds quotes
  // and puts a backslash before quotes and backslashes. The row with a NUL gives its length of 5,
  // since a string built from the bare literal would end at the NUL.
  const Case cases[] = {
      {"plain", "\"plain\"", "plain"},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\c"},
      {"t\tr\rn\n0", "\"t\\tr\\rn\\n0\"", "t\\tr\\rn\\n0"},
      {std::string("nul\0!", 5), "\"nul\\0!\"", "nul\\0!"},
      {"esc\x1b[1mdel\x7f", "\"esc\\u{1b}[1mdel\\u{7f}\"", "esc\\u{1b}[1mdel\\u{7f}"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"bad\xff\xfe", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\"", "bad\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::quoted(c.in), c.quoted);
    EXPECT_EQ(text::escape_controls(c.in), c.escaped);
  }
}

TEST(Text, IequalsAscii) {
  EXPECT_TRUE(text::iequals_ascii("oK", "Ok"));
  EXPECT_FALSE(text::iequals_ascii("ok ", "ok"));
  EXPECT_FALSE(text::iequals_ascii("\xC3\xA9", "\xC3\x89"));  // only ASCII letters fold
}

// One replacement character per maximal ill-formed subpart, as the Unicode standard recommends.
TEST(Utf8, LossyReplacement) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "abc"},
      {"\xff", "\xEF\xBF\xBD"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is three bad bytes
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8::lossy(in), out);
    // Text is valid exactly when replacement leaves it unchanged, so the one table also supplies
    // the expected result here.
    EXPECT_EQ(utf8::is_valid(in), in == out);
  }
}

TEST(Time, Rfc3339UsesFewestFractionDigits) {
  using namespace std::chrono;
  const auto base = sys_days{year{2026} / 3 / 1} + hours(9) + minutes(15) + seconds(7);
  // The fraction takes 0, 3, 6 or 9 digits: 4 ms gives .004, 4211 us gives .004211, and 100 ns
  // needs all nine as .000000100.
  const std::pair<nanoseconds, std::string> cases[] = {
      {nanoseconds(0), "2026-03-01T09:15:07+00:00"},
      {milliseconds(4), "2026-03-01T09:15:07.004+00:00"},
      {microseconds(4211), "2026-03-01T09:15:07.004211+00:00"},
      {nanoseconds(4211001), "2026-03-01T09:15:07.004211001+00:00"},
      {nanoseconds(100), "2026-03-01T09:15:07.000000100+00:00"},
  };
  for (const auto& [frac, text] : cases) {
    timefmt::Nanos t(duration_cast<nanoseconds>(base.time_since_epoch()) + frac);
    EXPECT_EQ(timefmt::rfc3339(t), text);
    auto back = timefmt::parse_rfc3339(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, t) << text;
  }
}

// A file's time is kept in seconds and can lie past the last nanosecond time point (2262).
TEST(Time, Rfc3339FromFileTimes) {
  // The fraction counts forward from the second even before 1970, so -2203934400 with 1000 ns ends
  // in .000001. Years 0000 to 9999 are the range: 253402300799 is its last second and the next one
  // gives nullopt, as do the extreme integers.
  const std::tuple<std::int64_t, std::int64_t, std::optional<std::string>> cases[] = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {13569465600, 250000000, "2400-01-01T00:00:00.250+00:00"},
      {15032385535, 999999999, "2446-05-10T22:38:55.999999999+00:00"},
      {253402300799, 0, "9999-12-31T23:59:59+00:00"},
      {253402300800, 0, std::nullopt},
      {-2203934400, 1000, "1900-02-28T12:00:00.000001+00:00"},
      {-62135596800, 0, "0001-01-01T00:00:00+00:00"},
      {-62167219201, 0, std::nullopt},
      {INT64_MAX, 0, std::nullopt},
      {INT64_MIN, 0, std::nullopt},
  };
  for (const auto& [seconds, nanos, text] : cases) {
    EXPECT_EQ(timefmt::rfc3339(seconds, nanos), text) << seconds;
  }
}

// The digits are written by hand; the C library's calendar and formatting are the oracle.
TEST(Time, FormattingAgreesWithTheCLibrary) {
  auto reference = [](std::int64_t seconds, const char* fraction_format, long long fraction) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[80];
    // gmtime_r counts years from 1900 and months from 0, hence the two additions.
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (fraction_format != nullptr) n += std::snprintf(buf + n, sizeof buf - n, fraction_format, fraction);
    return std::string(buf, static_cast<std::size_t>(n));
  };
  std::mt19937_64 random(20261217);
  std::uniform_int_distribution<std::int64_t> any_second(-62167219200, 253402300799);  // years 0000 to 9999
  std::uniform_int_distribution<std::int64_t> any_nanos(0, 999'999'999);
  for (int k = 0; k < 20000; ++k) {
    const std::int64_t seconds = any_second(random);
    std::int64_t nanos = any_nanos(random);
    if (k % 4 == 1) nanos -= nanos % 1'000'000;
    if (k % 4 == 2) nanos -= nanos % 1000;
    if (k % 4 == 3) nanos = 0;
    // The width is picked from the value itself, not from k, because a random fraction may be
    // rounder than its branch asked for. The coarsest unit is tried first, since a multiple of
    // 1'000'000 is also one of 1000.
    const char* format = nanos == 0 ? nullptr
                         : nanos % 1'000'000 == 0 ? ".%03lld"
                         : nanos % 1000 == 0      ? ".%06lld"
                                                  : ".%09lld";
    const long long shown = nanos % 1'000'000 == 0 ? nanos / 1'000'000 : nanos % 1000 == 0 ? nanos / 1000 : nanos;
    EXPECT_EQ(timefmt::rfc3339(seconds, nanos), reference(seconds, format, shown) + "+00:00") << seconds;
    // A 64-bit count of nanoseconds reaches about 9.22 billion seconds, so the limit keeps the sum
    // below from overflowing.
    if (seconds >= 0 && seconds < 9'000'000'000) {
      const auto point = timefmt::Clock::time_point(std::chrono::duration_cast<timefmt::Clock::duration>(
          std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
      EXPECT_EQ(timefmt::log_time(point), reference(seconds, ".%06lld", nanos / 1000) + "Z") << seconds;
    }
  }
}

TEST(Time, ParseRfc3339Offsets) {
  auto utc = timefmt::parse_rfc3339("2026-03-01T09:15:07Z");
  ASSERT_TRUE(utc);
  // Local time minus offset gives UTC: 10:45:07 less 1:30 and 07:15:07 plus 2:00 are both
  // 09:15:07.
  EXPECT_EQ(timefmt::parse_rfc3339("2026-03-01T10:45:07+01:30"), utc);
  EXPECT_EQ(timefmt::parse_rfc3339("2026-03-01T07:15:07-02:00"), utc);
  for (const char* bad : {"", "2026-03-01", "2026-02-30T00:00:00Z", "2026-03-01T09:15:07", "2026-03-01T09:15:07.Z",
                          "2026-03-01T09:15:07+0100", "2026-03-01T24:00:00Z", "2026-03-01T09:15:07Zx"}) {
    EXPECT_FALSE(timefmt::parse_rfc3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace riruza
