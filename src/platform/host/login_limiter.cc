/*
 * Keeps, under one mutex, each address's recent failure times and its number of running attempts.
 * Begin admits an attempt while both together stay below the limit, and Finish takes it off again
 * and records a failure. Both drop expired failures first, so no timer is needed.
 */
#include "platform/host/login_limiter.h"

namespace platform::host {

void LoginLimiter::DropOld(std::deque<Clock::time_point>& failures, Clock::time_point now) const {
  while (!failures.empty() && now - failures.front() >= kWindow) failures.pop_front();
}

void LoginLimiter::MakeRoom(Clock::time_point now) {
  if (addresses_.size() < kMaxAddresses) return;
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    DropOld(it->second.failures, now);
    const bool idle = it->second.failures.empty() && it->second.under_way == 0;
    it = idle ? addresses_.erase(it) : std::next(it);
  }
  // Still full of recent failures: start over rather than grow without bound. An attempt under
  // way then finishes on an address that is no longer tracked, and counts from nothing.
  if (addresses_.size() >= kMaxAddresses) addresses_.clear();
}

bool LoginLimiter::Begin(std::string_view address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = addresses_.find(std::string(address));
  if (it == addresses_.end()) {
    MakeRoom(now);
    it = addresses_.emplace(std::string(address), Attempts{}).first;
  }
  Attempts& attempts = it->second;
  DropOld(attempts.failures, now);
  // With 20 failures and 10 attempts under way the next is refused; it is not counted, so it needs
  // no Finish.
  if (attempts.failures.size() + attempts.under_way >= kMaxFailures) return false;
  ++attempts.under_way;
  return true;
}

void LoginLimiter::Finish(std::string_view address, Clock::time_point now, bool failed) {
  std::lock_guard lock(mutex_);
  const auto it = addresses_.find(std::string(address));
  if (it == addresses_.end()) return;
  Attempts& attempts = it->second;
  // MakeRoom may have cleared the entry and a later Begin made it anew, so the count can be 0
  // here; an unsigned decrement would wrap round.
  if (attempts.under_way > 0) --attempts.under_way;
  DropOld(attempts.failures, now);
  if (failed && attempts.failures.size() < kMaxFailures) attempts.failures.push_back(now);
  if (attempts.failures.empty() && attempts.under_way == 0) addresses_.erase(it);
}

}  // namespace platform::host
