#include "platform/base/clock.h"

#include <thread>

namespace platform {

void SystemClock::SleepUntil(TimePoint deadline) const { std::this_thread::sleep_until(deadline); }

const Clock& DefaultClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace platform
