/*
 * Converts between points in time and UTC text with its own integer calendar arithmetic.
 * Formatting splits a count since the epoch into calendar fields and writes them as fixed-width
 * digits into a stack buffer. Parsing goes the other way: it checks each field and its position,
 * turns the date into a day number and subtracts the stated offset. The two date conversions are
 * inverses and count years from March, so that a leap day comes last in its year.
 */
#include "util/time.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string_view>

namespace riruza::timefmt {

namespace {

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) {
  // Shifts day 0 from 1970-01-01 to 0000-03-01, the start of a 400-year era of 146097 days.
  z += 719468;
  // Division truncates toward zero, so negative values are lowered first to round down: day -1
  // gives era -1, not 0.
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters only on the final day of
  // an era: for 146096 it keeps the result at 399 instead of 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long yy = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and each run of five has 153 days. For 1970-01-01, doy is 306
  // and mp is 10, which gives day 1 of month 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so the calendar year is one
  // higher.
  y = yy + (m <= 2);
}

// The inverse of civil_from_days. For 1970-01-01 the year becomes 1969, with era 4, yoe 369 and
// doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
long long days_from_civil(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

struct Split {
  long long year;
  unsigned month, day, hour, minute, second;
  long long nanos;
};

// `frac` may lie outside [0, 1 s); it is carried into the seconds.
Split split(long long secs, long long frac) {
  secs += frac / 1'000'000'000;
  frac %= 1'000'000'000;
  // The remainder keeps the sign of frac, so a negative one borrows a second: 0 s and -1 ns become
  // -1 s and 999'999'999 ns.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  long long days = secs / 86400;
  long long rem = secs % 86400;
  // The same borrow for days: second -1 is 23:59:59 on the day before the epoch.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  Split s{};
  civil_from_days(days, s.year, s.month, s.day);
  s.hour = static_cast<unsigned>(rem / 3600);
  s.minute = static_cast<unsigned>(rem % 3600 / 60);
  s.second = static_cast<unsigned>(rem % 60);
  s.nanos = frac;
  return s;
}

Split split(std::chrono::nanoseconds since_epoch) {
  const long long ns = since_epoch.count();
  return split(ns / 1'000'000'000, ns % 1'000'000'000);
}

// Fixed-width digits, written without the formatting machinery: a listing formats a time per entry.
char* put_digits(char* p, unsigned long long value, int width) {
  // Fills from the right, so short values get leading zeros (7 in width 2 gives 07) and digits
  // beyond the width are dropped.
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

// "YYYY-MM-DDTHH:MM:SS" for years 0 to 9999.
char* put_date_time(char* p, const Split& s) {
  p = put_digits(p, static_cast<unsigned long long>(s.year), 4);
  *p++ = '-';
  p = put_digits(p, s.month, 2);
  *p++ = '-';
  p = put_digits(p, s.day, 2);
  *p++ = 'T';
  p = put_digits(p, s.hour, 2);
  *p++ = ':';
  p = put_digits(p, s.minute, 2);
  *p++ = ':';
  return put_digits(p, s.second, 2);
}

std::string rfc3339_of(const Split& s) {
  char buf[80];
  char* p = buf;
  if (s.year >= 0 && s.year <= 9999) {
    p = put_date_time(p, s);
  } else {
    p += std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", s.year, s.month, s.day, s.hour, s.minute,
                       s.second);
  }
  if (s.nanos != 0) {
    *p++ = '.';
    const auto nanos = static_cast<unsigned long long>(s.nanos);
    // Picks the shortest group that loses nothing: 120'000'000 gives .120, 4'211'000 gives .004211
    // and 1'500 gives .000001500.
    if (nanos % 1'000'000 == 0) {
      p = put_digits(p, nanos / 1'000'000, 3);
    } else if (nanos % 1000 == 0) {
      p = put_digits(p, nanos / 1000, 6);
    } else {
      p = put_digits(p, nanos, 9);
    }
  }
  constexpr std::string_view kUtc = "+00:00";
  p = std::copy(kUtc.begin(), kUtc.end(), p);
  return std::string(buf, p);
}

}  // namespace

std::string log_time(Clock::time_point t) {
  Split s = split(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()));
  char buf[64];
  char* p = buf;
  if (s.year >= 0 && s.year <= 9999) {
    p = put_date_time(p, s);
    *p++ = '.';
    // Digits below a microsecond are cut off, not rounded, so no carry into the seconds can arise.
    p = put_digits(p, static_cast<unsigned long long>(s.nanos / 1000), 6);
    *p++ = 'Z';
    return std::string(buf, p);
  }
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u.%06lldZ", s.year, s.month, s.day, s.hour,
                s.minute, s.second, s.nanos / 1000);
  return buf;
}

std::string rfc3339(Nanos t) { return rfc3339_of(split(t.time_since_epoch())); }

std::optional<std::string> rfc3339(std::int64_t seconds, std::int64_t nanos) {
  // Years past 9999 have no four-digit form; the bound also keeps the day arithmetic in range.
  constexpr std::int64_t kLimit = 400LL * 366 * 86400 * 30;
  if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
  const Split s = split(seconds, nanos);
  // Checked after the split, because nanos can carry into another year.
  if (s.year < 0 || s.year > 9999) return std::nullopt;
  return rfc3339_of(s);
}

std::optional<Nanos> parse_rfc3339(std::string_view s) {
  // Reads exactly n decimal digits at pos; false when the text is too short or holds anything
  // else.
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The length test comes before the first direct index, so the separators up to s[16] can be
  // read.
  if (!digits(0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) ||
      s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, se)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is checked before it indexes kDays, whose 29 for February is narrowed by the leap
  // test.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 ||
      mi > 59 || se > 60) {
    return std::nullopt;
  }
  std::size_t i = 19;
  long long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    long long scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The first digit is worth 100'000'000 ns, so .5 gives 500'000'000. After nine digits scale
      // is 0 and further ones are read but add nothing.
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  // An offset is required; a time without one is rejected.
  if (i >= s.size()) return std::nullopt;
  long long offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600LL + om * 60LL) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // A leap second is read as the second before it, so :60 and :59 give the same time.
  if (se == 60) se = 59;
  // Local time minus its offset is UTC: 10:00 at +02:00 becomes 08:00.
  long long secs = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400LL +
                   h * 3600LL + mi * 60LL + se - offset;
  return Nanos(std::chrono::nanoseconds(secs * 1'000'000'000LL + nanos));
}

}  // namespace riruza::timefmt
