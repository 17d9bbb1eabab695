#include "platform/base/clock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform {

void SystemClock::SleepUntil(TimePoint deadline) const { std::this_thread::sleep_until(deadline); }

bool Clock::SleepUntilOrStopped(TimePoint deadline, std::stop_token stop) const {
  SleepUntil(deadline);
  return !stop.stop_requested();
}

bool Clock::SleepUntilElapsedOrStopped(std::chrono::nanoseconds deadline,
                                       std::stop_token stop) const {
  return SleepUntilOrStopped(TimePoint(std::chrono::ceil<TimePoint::duration>(deadline)), stop);
}

namespace {

// Waits until `deadline` on the clock of its type, or a stop request.
template <typename Deadline>
bool WaitUntilOrStopped(Deadline deadline, std::stop_token stop) {
  // Nothing ever notifies this variable: the wait ends at the deadline or on a stop request.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

bool SystemClock::SleepUntilOrStopped(TimePoint deadline, std::stop_token stop) const {
  return WaitUntilOrStopped(deadline, stop);
}

bool SystemClock::SleepUntilElapsedOrStopped(std::chrono::nanoseconds deadline,
                                             std::stop_token stop) const {
  return WaitUntilOrStopped(
      std::chrono::steady_clock::time_point(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline)),
      stop);
}

const Clock& DefaultClock() {
  // Never destroyed: threads that are still logging while the process exits read it.
  static const auto* clock = new SystemClock();
  return *clock;
}

}  // namespace platform
