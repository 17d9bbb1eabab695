/*
 * Checks the date, time and quoting functions against exact strings for fixed instants. Utc builds
 * those instants from UTC fields, so the expected texts hold on a machine in any zone. One test
 * sets TZ for the whole process and unsets it at its end, because the local-time functions depend
 * on it.
 */
#include "platform/base/time_format.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <regex>

namespace platform {
namespace {

using namespace std::chrono;

// Takes the full year and a month from 1 to 12. timegm reads the fields as UTC, where mktime would
// shift them by the local zone.
WallTime Utc(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d;
  tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
  return system_clock::from_time_t(timegm(&tm)) + milliseconds(ms);
}

TEST(TimeFormat, HeaderDateDoesNotPadTheDay) {
  EXPECT_EQ(HeaderDateUnpadded(Utc(2024, 3, 5, 9, 7, 2)), "Tue, 5 Mar 2024 09:07:02 GMT");
  EXPECT_EQ(HeaderDateUnpadded(Utc(2024, 12, 25, 23, 59, 59)), "Wed, 25 Dec 2024 23:59:59 GMT");
  EXPECT_EQ(HttpDate(Utc(2024, 3, 5, 9, 7, 2)), "Tue, 05 Mar 2024 09:07:02 GMT");
}

TEST(TimeFormat, RecordTimeCutsToMilliseconds) {
  // The instant lies 250.999 ms into the second, so rounding would give .251.
  EXPECT_EQ(RecordTime(Utc(2024, 3, 5, 9, 7, 2, 250) + microseconds(999)),
            "2024-03-05 09:07:02.250Z");
}

TEST(TimeFormat, TimeTextDropsTrailingZerosAndNamesTheZone) {
  setenv("TZ", "UTC", 1);
  tzset();
  MarkProcessStart();
  const std::string text = TimeText(Utc(2024, 3, 5, 9, 7, 2, 250));
  EXPECT_TRUE(
      std::regex_match(text, std::regex(R"(2024-03-05 09:07:02\.25 \+0000 UTC m=\+\d+\.\d{9})")))
      << text;
  const std::string whole = TimeText(Utc(2024, 3, 5, 9, 7, 2));
  // The seconds after "m=+" differ from run to run, so only the text before them is compared.
  EXPECT_EQ(whole.substr(0, 30), "2024-03-05 09:07:02 +0000 UTC ");
  // Zeros inside the fraction stay; only those at its end go.
  EXPECT_EQ(TimeText(Utc(2024, 3, 5, 9, 7, 2) + std::chrono::nanoseconds(7)).substr(0, 40),
            "2024-03-05 09:07:02.000000007 +0000 UTC ");
  EXPECT_EQ(TimeText(Utc(2024, 3, 5, 9, 7, 2, 250) + std::chrono::nanoseconds(1)).substr(0, 40),
            "2024-03-05 09:07:02.250000001 +0000 UTC ");
  // A zone with a half-hour offset: 09:07:02 UTC plus 5:30 is 14:37:02.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(TimeText(Utc(2024, 3, 5, 9, 7, 2)).substr(0, 29), "2024-03-05 14:37:02 +0530 IST");
  EXPECT_EQ(LogDate(Utc(2024, 3, 5, 9, 7, 2)), "2024/03/05 14:37:02");
  unsetenv("TZ");
  tzset();
}

TEST(TimeFormat, GoQuoteEscapesLikeGo) {
  // The byte 0xFF is not valid UTF-8 and is escaped, while the pair C3 A9 is a printable character
  // and stays.
  const std::pair<const char*, const char*> cases[] = {
      {"srve", "\"srve\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {"\xff", "\"\\xff\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\x01", "\"\\x01\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(GoQuote(in), want) << in;
}

}  // namespace
}  // namespace platform
