#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

using WallTime = std::chrono::system_clock::time_point;

// Records the process's start on the monotonic clock; the first call wins. Call it first in main.
void MarkProcessStart();

// "2024/03/05 09:07:02": the local date and time as the process logger prefixes its lines.
std::string LogDate(WallTime t);

// "2024-03-05 09:07:02.25 +0000 UTC m=+3125.250118401": the local time with its fraction (trailing
// zeros dropped), the zone's offset and abbreviation, and the seconds since the process started.
std::string TimeText(WallTime t);

// "Tue, 5 Mar 2024 09:07:02 GMT": GMT, the day of the month without a leading zero.
std::string HeaderDateUnpadded(WallTime t);

// "Tue, 05 Mar 2024 09:07:02 GMT": the HTTP date format (IMF-fixdate).
std::string HttpDate(WallTime t);

// The HTTP date of a Unix second, of any year from 1 to 9999 (a file's time may lie before 1678,
// where a WallTime ends); "" for a second outside them, which the format cannot name.
std::string HttpDateOfSecond(std::int64_t second);

// "2024-03-05 09:07:02.250Z": UTC with milliseconds cut, as the record store keeps times.
std::string RecordTime(WallTime t);

// Returns `text` in double quotes with Go's %q escapes (\", \\, \n, \t, \xNN for invalid bytes,
// \u/\U for unprintable characters).
std::string GoQuote(std::string_view text);

}  // namespace platform
