#pragma once

#include <functional>

#include "platform/base/clock.h"

namespace service::cache {

// The id and schedule of the clean-up job: every tenth minute (0, 10, ..., 50) of every hour.
inline constexpr const char* kCleanupJobId = "cleanup";
inline constexpr const char* kCleanupSchedule = "*/10 * * * *";

// The clean-up job's body: logs "$$:CleanupDB " followed by the Unix second ten minutes before
// `clock`'s current reading. It reads and removes nothing; the cache only ever grows. Cannot fail.
void CleanupDB(const platform::Clock& clock = platform::DefaultClock());

// Returns the scheduler job for "cleanup": a function that starts CleanupDB on a task (thread) of
// its own and returns at once. `clock` must outlive every run.
std::function<void()> CleanupJob(const platform::Clock& clock = platform::DefaultClock());

}  // namespace service::cache
