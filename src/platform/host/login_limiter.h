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
// burst of wrong passwords then costs no password hashing and cannot guess for long.
//
// Thread safety: safe for concurrent use.
class LoginLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxFailures = 30;
  static constexpr std::chrono::seconds kWindow{60};
  // Addresses tracked at most; past that the ones without recent failures are forgotten first.
  static constexpr std::size_t kMaxAddresses = 10000;

  // Returns true when `address` may try to log in at `now`.
  bool Allows(std::string_view address, Clock::time_point now);
  // Records a failed login from `address` at `now`.
  void RecordFailure(std::string_view address, Clock::time_point now);

 private:
  void DropOld(std::deque<Clock::time_point>& failures, Clock::time_point now) const;

  std::mutex mutex_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> failures_;
};

}  // namespace platform::host
