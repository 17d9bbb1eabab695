#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::host {

// Counts failed logins per client address and refuses further attempts from an address once it
// has failed kMaxFailures times within kWindow, until its oldest failure leaves the window. A
// burst of wrong passwords then costs no password hashing and cannot guess for long. Attempts
// still under way count against the limit too, so that many at once cannot all pass the check
// before the first of them has failed.
//
// Thread safety: safe for concurrent use.
class LoginLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxFailures = 30;
  static constexpr std::chrono::seconds kWindow{60};
  // Addresses tracked at most; past that the ones without recent failures are forgotten first.
  static constexpr std::size_t kMaxAddresses = 10000;

  // Returns true, and counts an attempt from `address` as under way, when it may try to log in
  // at `now`; every true is to be followed by one Finish.
  bool Begin(std::string_view address, Clock::time_point now);
  // Ends an attempt that Begin let through, as a failed login or not.
  void Finish(std::string_view address, Clock::time_point now, bool failed);

 private:
  struct Attempts {
    std::deque<Clock::time_point> failures;  // within the window, oldest first
    std::size_t under_way = 0;
  };
  void DropOld(std::deque<Clock::time_point>& failures, Clock::time_point now) const;
  void MakeRoom(Clock::time_point now);

  std::mutex mutex_;
  std::unordered_map<std::string, Attempts> addresses_;
};

}  // namespace platform::host
