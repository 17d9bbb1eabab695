/*
 * Calls the clean-up body directly, without its job or thread, on a manual clock and checks in
 * captured stderr that it reports the second 600 before the clock's reading.
 */
#include "service/cache/cleanup_db.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/base/manual_clock.h"

namespace service::cache {
namespace {

using namespace std::chrono;

TEST(CleanupDB, LogsTheSecondTenMinutesBeforeTheRun) {
  // A run at 17:30:00 UTC logs the second of 17:20:00 UTC.
  const auto at = sys_days{year{2024} / 3 / 5} + hours(17) + minutes(30);
  platform::ManualClock clock(at);
  testing::internal::CaptureStderr();
  CleanupDB(clock);
  const std::string log = testing::internal::GetCapturedStderr();
  const auto expected = sys_days{year{2024} / 3 / 5} + hours(17) + minutes(20);
  EXPECT_NE(log.find(" $$:CleanupDB " + std::to_string(platform::UnixSeconds(expected)) + "\n"),
            std::string::npos)
      << log;
  // A single newline means that the run logs this line and nothing else.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

}  // namespace
}  // namespace service::cache
