#include "service/cache/cleanup_db.h"

#include <exception>
#include <string>
#include <thread>

#include "platform/log/logger.h"

namespace service::cache {

void CleanupDB(const platform::Clock& clock) {
  // The cut-off ten minutes back is only reported; nothing is removed.
  const std::int64_t cutoff = platform::UnixSeconds(clock.Now()) - 600;
  platform::log::Print("$$:CleanupDB " + std::to_string(cutoff));
}

std::function<void()> CleanupJob(const platform::Clock& clock) {
  return [&clock] {
    try {
      std::thread([&clock] { CleanupDB(clock); }).detach();
    } catch (const std::exception& e) {
      // Starting a thread can fail when the process is out of resources; the next run tries again.
      platform::log::Print(std::string("-- cleanup: could not start its task: ") + e.what());
    }
  };
}

}  // namespace service::cache
