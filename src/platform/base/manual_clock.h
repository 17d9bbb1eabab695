#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>

#include "platform/base/clock.h"

namespace platform {

// A clock that stands still until a test moves it: sleepers wake when Set or Advance reaches
// their deadline, so code that waits minutes runs at once and in a known order.
//
// Thread safety: safe for concurrent use.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{}) : now_(start) {}

  TimePoint Now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  void SleepUntil(TimePoint deadline) const override {
    SleepUntilOrStopped(deadline, std::stop_token{});
  }

  bool SleepUntilOrStopped(TimePoint deadline, std::stop_token stop) const override {
    std::unique_lock lock(mutex_);
    const auto sleeper = sleepers_.insert(deadline);
    changed_.notify_all();  // WaitForSleeper may be watching
    changed_.wait(lock, stop, [&] { return now_ >= deadline; });
    sleepers_.erase(sleeper);
    return !stop.stop_requested();
  }

  // Moves the clock to `t` (forwards or backwards) and wakes the sleepers whose deadline it
  // reached.
  void Set(TimePoint t) {
    std::lock_guard lock(mutex_);
    now_ = t;
    changed_.notify_all();
  }
  void Advance(TimePoint::duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
    changed_.notify_all();
  }

  // Waits until some thread sleeps on this clock with a deadline after the current time and
  // returns the earliest such deadline; nullopt when none does within `patience` of real time
  // (a guard against a hung test, not a measure).
  std::optional<TimePoint> WaitForSleeper(
      std::chrono::milliseconds patience = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    std::optional<TimePoint> found;
    changed_.wait_for(lock, patience, [&] {
      const auto it = sleepers_.upper_bound(now_);
      if (it == sleepers_.end()) return false;
      found = *it;
      return true;
    });
    return found;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  TimePoint now_;
  mutable std::multiset<TimePoint> sleepers_;
};

}  // namespace platform
