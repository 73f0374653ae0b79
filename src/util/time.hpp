#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace riruza::timefmt {

using Clock = std::chrono::system_clock;
using Nanos = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

// 2026-03-01T09:15:07.004211Z (log lines).
std::string log_time(Clock::time_point t);

// RFC 3339 in UTC with +00:00 and 0, 3, 6 or 9 fraction digits, the fewest that hold the value.
std::string rfc3339(Nanos t);
// The same from seconds and nanoseconds since the epoch, as a file's time is given: nanosecond time
// points end in 2262. None outside the years 0000 to 9999.
std::optional<std::string> rfc3339(std::int64_t seconds, std::int64_t nanos);

// Reads RFC 3339 text (any offset, "Z" or "+hh:mm"); empty on malformed text.
std::optional<Nanos> parse_rfc3339(std::string_view s);

}  // namespace riruza::timefmt
