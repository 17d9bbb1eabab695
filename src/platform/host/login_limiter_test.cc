#include "platform/host/login_limiter.h"

#include <gtest/gtest.h>

namespace platform::host {
namespace {

const auto t0 = LoginLimiter::Clock::time_point{} + std::chrono::hours(1);

TEST(LoginLimiter, RefusesAnAddressAfterTooManyFailuresUntilTheWindowPasses) {
  LoginLimiter limiter;
  for (std::size_t i = 0; i < LoginLimiter::kMaxFailures; ++i) {
    ASSERT_TRUE(limiter.Begin("10.0.0.1", t0)) << i;
    limiter.Finish("10.0.0.1", t0, true);
  }
  EXPECT_FALSE(limiter.Begin("10.0.0.1", t0));
  EXPECT_FALSE(limiter.Begin("10.0.0.1", t0 + LoginLimiter::kWindow - std::chrono::seconds(1)));
  ASSERT_TRUE(limiter.Begin("10.0.0.2", t0));  // other addresses are not affected
  limiter.Finish("10.0.0.2", t0, false);
  EXPECT_TRUE(limiter.Begin("10.0.0.1", t0 + LoginLimiter::kWindow));
}

TEST(LoginLimiter, AttemptsUnderWayCountUntilTheyFinish) {
  LoginLimiter limiter;
  // As many at once as the limit allows: the next waits for one of them to end.
  for (std::size_t i = 0; i < LoginLimiter::kMaxFailures; ++i) {
    ASSERT_TRUE(limiter.Begin("10.0.0.1", t0)) << i;
  }
  EXPECT_FALSE(limiter.Begin("10.0.0.1", t0));
  limiter.Finish("10.0.0.1", t0, false);  // a good login frees its place
  ASSERT_TRUE(limiter.Begin("10.0.0.1", t0));
  for (std::size_t i = 0; i < LoginLimiter::kMaxFailures; ++i) {
    limiter.Finish("10.0.0.1", t0, true);
  }
  EXPECT_FALSE(limiter.Begin("10.0.0.1", t0));  // thirty failures: refused for the window
}

}  // namespace
}  // namespace platform::host
