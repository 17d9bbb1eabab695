/*
 * Checks parsing and matching together through a table of expressions and hand-built moments, so
 * that those cases depend on no clock or zone. Expressions that must be refused are listed
 * separately and need only fail with an error that contains "cron:". The conversion from a time
 * point is tested by itself, on fixed dates whose weekdays are known.
 */
#include "platform/cron/cron_expression.h"

#include <gtest/gtest.h>

namespace platform::cron {
namespace {

using namespace std::chrono;

// Minute, hour, day of month, month, day of week.
CronMoment At(int minute, int hour = 12, int day = 5, int month = 3, int weekday = 2) {
  // The defaults describe noon on Tuesday, 5 March, so a minute case needs one argument. Date and
  // weekday need not agree, as Matches looks at each field separately.
  return {minute, hour, day, month, weekday};
}

TEST(CronExpression, MatchesWhatEachFormSelects) {
  struct Case {
    const char* expression;
    CronMoment moment;
    bool due;
  };
  // The false rows sit next to what is selected: "10-30/10" gives 10, 20 and 30, so 40 is past its
  // end, and "50/5" gives 50 and 55, so 45 is before its start. For the weekday, "2/5" selects
  // Tuesday alone, since the next step, 7, lies past Saturday, while "1-7/2" selects 1, 3, 5 and
  // 7.
  const Case cases[] = {
      {"*/10 * * * *", At(0), true},
      {"*/10 * * * *", At(10), true},
      {"*/10 * * * *", At(50), true},
      {"*/10 * * * *", At(5), false},
      {"*/10 * * * *", At(59), false},
      {"5 * * * *", At(5), true},
      {"5 * * * *", At(6), false},
      {"1-3 * * * *", At(3), true},
      {"1-3 * * * *", At(4), false},
      {"1,7,9 * * * *", At(7), true},
      {"1,7,9 * * * *", At(8), false},
      {"10-30/10 * * * *", At(20), true},
      {"10-30/10 * * * *", At(40), false},
      {"50/5 * * * *", At(55), true},
      {"50/5 * * * *", At(45), false},
      {"0 9-17 * * *", At(0, 17), true},
      {"0 9-17 * * *", At(0, 18), false},
      {"* * 5 3 *", At(1), true},
      {"* * 6 3 *", At(1), false},
      {"* * * mar,APR *", At(1), true},
      {"* * * jan *", At(1), false},
      {"* * * * tue", At(1), true},
      {"* * * * 0", At(1, 12, 3, 3, 0), true},
      {"* * * * 7", At(1, 12, 3, 3, 0), true},
      {"* * * * 1-5", At(1, 12, 3, 3, 0), false},
      // 7 only names Sunday: a step from a day ends on Saturday, one to 7 reaches Sunday.
      {"* * * * 1/2", At(1, 12, 3, 3, 5), true},
      {"* * * * 1/2", At(1, 12, 3, 3, 0), false},
      {"* * * * 2/5", At(1, 12, 3, 3, 0), false},
      {"* * * * 1-7/2", At(1, 12, 3, 3, 0), true},
      {"* * * * 7/2", At(1, 12, 3, 3, 0), true},
      {"* * * * */2", At(1, 12, 3, 3, 0), true},
      {"* * * * */2", At(1, 12, 3, 3, 1), false},
      {"* * * * 5-7", At(1, 12, 3, 3, 0), true},
      // Day of month and day of week must both hold.
      {"* * 5 * 1", At(1), false},
      {"  */10   *  * * *  ", At(20), true},
  };
  for (const Case& c : cases) {
    const auto expr = CronExpression::Parse(c.expression);
    // An assertion, because the next line reads the parsed value, which a failed result does not
    // have.
    ASSERT_TRUE(expr) << c.expression << ": " << expr.error().text();
    EXPECT_EQ(expr->Matches(c.moment), c.due) << c.expression << " at minute " << c.moment.minute;
  }
}

TEST(CronExpression, RejectsWhatDoesNotParse) {
  // The out-of-range numbers each miss their field's limit by one. "foo" has the length of a name
  // but is no month, and "monday" is longer than ReadValue accepts.
  for (const char* bad : {"",
                          "* * * *",
                          "* * * * * *",
                          "60 * * * *",
                          "* 24 * * *",
                          "* * 0 * *",
                          "* * 32 * *",
                          "* * * 13 *",
                          "* * * * 8",
                          "5-1 * * * *",
                          "*/0 * * * *",
                          "*/x * * * *",
                          "*/ * * * *",
                          "1,,2 * * * *",
                          "1- * * * *",
                          "a * * * *",
                          "1-2-3 * * * *",
                          "*/2/2 * * * *",
                          "-1 * * * *",
                          "* * * foo *",
                          "* * * * monday"}) {
    const auto expr = CronExpression::Parse(bad);
    EXPECT_FALSE(expr) << '"' << bad << '"';
    // The expectation above does not end the test, so the remaining strings are still tried; the
    // error is read only when there is one.
    if (!expr) {
      EXPECT_NE(expr.error().text().find("cron:"), std::string::npos);
    }
  }
}

TEST(MomentAt, ReadsTheTimeInTheGivenZone) {
  // Tuesday 2024-03-05 17:30:00 UTC.
  const auto t = sys_days{year{2024} / 3 / 5} + hours(17) + minutes(30) + seconds(59);
  // The 59 seconds are dropped, not rounded up, so the minute stays 30.
  const CronMoment utc = MomentAt(t, seconds(0));
  EXPECT_EQ(utc.minute, 30);
  EXPECT_EQ(utc.hour, 17);
  EXPECT_EQ(utc.day_of_month, 5);
  EXPECT_EQ(utc.month, 3);
  EXPECT_EQ(utc.day_of_week, 2);
  // Five hours and 45 minutes east crosses into Wednesday.
  const CronMoment east = MomentAt(t + hours(1), hours(5) + minutes(45));
  // 18:30:59 UTC plus 5:45 is 24:15:59, which reads as 00:15 with both the date and the weekday
  // moved on by one.
  EXPECT_EQ(east.minute, 15);
  EXPECT_EQ(east.hour, 0);
  EXPECT_EQ(east.day_of_month, 6);
  EXPECT_EQ(east.day_of_week, 3);
  // Before the epoch still reads whole days correctly.
  const CronMoment old = MomentAt(sys_days{year{1969} / 12 / 31} + hours(23), seconds(0));
  // The time is one hour before the epoch. Rounding towards zero would give day 0, Thursday 1
  // January 1970; rounding down gives day -1, the Wednesday before it.
  EXPECT_EQ(old.day_of_month, 31);
  EXPECT_EQ(old.hour, 23);
  EXPECT_EQ(old.day_of_week, 3);
}

}  // namespace
}  // namespace platform::cron
