#include "platform/host/login_limiter.h"

#include <gtest/gtest.h>

namespace platform::host {
namespace {

TEST(LoginLimiter, RefusesAnAddressAfterTooManyFailuresUntilTheWindowPasses) {
  LoginLimiter limiter;
  const auto t0 = LoginLimiter::Clock::time_point{} + std::chrono::hours(1);
  for (std::size_t i = 0; i < LoginLimiter::kMaxFailures; ++i) {
    EXPECT_TRUE(limiter.Allows("10.0.0.1", t0)) << i;
    limiter.RecordFailure("10.0.0.1", t0);
  }
  EXPECT_FALSE(limiter.Allows("10.0.0.1", t0));
  EXPECT_FALSE(limiter.Allows("10.0.0.1", t0 + LoginLimiter::kWindow - std::chrono::seconds(1)));
  EXPECT_TRUE(limiter.Allows("10.0.0.2", t0));  // other addresses are not affected
  EXPECT_TRUE(limiter.Allows("10.0.0.1", t0 + LoginLimiter::kWindow));
}

}  // namespace
}  // namespace platform::host
