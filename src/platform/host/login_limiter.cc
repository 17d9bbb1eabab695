#include "platform/host/login_limiter.h"

namespace platform::host {

void LoginLimiter::DropOld(std::deque<Clock::time_point>& failures, Clock::time_point now) const {
  while (!failures.empty() && now - failures.front() >= kWindow) failures.pop_front();
}

bool LoginLimiter::Allows(std::string_view address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto it = failures_.find(std::string(address));
  if (it == failures_.end()) return true;
  DropOld(it->second, now);
  if (it->second.empty()) {
    failures_.erase(it);
    return true;
  }
  return it->second.size() < kMaxFailures;
}

void LoginLimiter::RecordFailure(std::string_view address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (failures_.size() >= kMaxAddresses) {
    for (auto it = failures_.begin(); it != failures_.end();) {
      DropOld(it->second, now);
      it = it->second.empty() ? failures_.erase(it) : std::next(it);
    }
    // Still full of recent failures: start over rather than grow without bound.
    if (failures_.size() >= kMaxAddresses) failures_.clear();
  }
  auto& failures = failures_[std::string(address)];
  DropOld(failures, now);
  if (failures.size() < kMaxFailures) failures.push_back(now);
}

}  // namespace platform::host
