#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace platform {

// The wall clock, behind a seam so that tests can set the time.
//
// Thread safety: implementations are safe for concurrent use.
class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  // Returns the current wall-clock time.
  virtual TimePoint Now() const = 0;
  // Blocks the calling thread until `deadline` has passed on this clock.
  virtual void SleepUntil(TimePoint deadline) const = 0;
  // Blocks until `deadline` has passed on this clock or `stop` is requested, whichever comes
  // first; returns false when it was stopped. The default waits with SleepUntil and then looks at
  // `stop`, so only clocks that override it can be interrupted.
  virtual bool SleepUntilOrStopped(TimePoint deadline, std::stop_token stop) const;

  // Time for intervals: it only moves forwards, and setting the wall clock does not move it.
  // The defaults take the wall clock's reading, for clocks that tests move by hand.
  virtual std::chrono::nanoseconds Elapsed() const { return Now().time_since_epoch(); }
  // As SleepUntilOrStopped, for a deadline on the Elapsed time.
  virtual bool SleepUntilElapsedOrStopped(std::chrono::nanoseconds deadline,
                                          std::stop_token stop) const;
};

// The real system clock.
class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  void SleepUntil(TimePoint deadline) const override;
  bool SleepUntilOrStopped(TimePoint deadline, std::stop_token stop) const override;
  std::chrono::nanoseconds Elapsed() const override {
    return std::chrono::steady_clock::now().time_since_epoch();
  }
  bool SleepUntilElapsedOrStopped(std::chrono::nanoseconds deadline,
                                  std::stop_token stop) const override;
};

// Returns the process-wide system clock.
const Clock& DefaultClock();

// Returns the Unix second of `t` (floor).
inline std::int64_t UnixSeconds(Clock::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace platform
