/*
 * Checks that the three accepted date forms give the same second and that near misses give none.
 */
#include "platform/http/content/http_date.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(ParseHttpDate, ReadsTheThreeFormsAlike) {
  // 9075 days of 86400 seconds, plus 31777 seconds for 08:49:37.
  const std::int64_t expected = 784111777;  // 1994-11-06 08:49:37 UTC
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), expected);
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), expected);
  EXPECT_EQ(ParseHttpDate("Sun Nov  6 08:49:37 1994"), expected);
}

// Among these are a one-digit day, a day that February lacks, hour 24 and a trailing blank.
TEST(ParseHttpDate, RejectsAnythingElse) {
  for (const char* text :
       {"", "yesterday", "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 UTC",
        "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
        "Sun, 06 Nov 1994 08:49:37 GMT ", "Xyz, 06 Nov 1994 08:49:37 GMT"}) {
    EXPECT_FALSE(ParseHttpDate(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace platform::http
