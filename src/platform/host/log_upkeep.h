#pragma once

#include <string_view>

#include "platform/base/error.h"
#include "platform/cron/scheduler.h"
#include "platform/host/log_store.h"

namespace platform::host {

// The id of the request log's upkeep job in the host's scheduler, and when it runs: daily at
// midnight UTC.
inline constexpr std::string_view kLogUpkeepJobId = "__logsUpkeep";
inline constexpr std::string_view kLogUpkeepSchedule = "0 0 * * *";

// Removes the request log entries older than the settings' logs_max_days now; logs a failure.
void RemoveExpiredLogs(LogStore& logs);

// Adds the upkeep job to the host's scheduler: each run removes the entries older than
// logs_max_days (all of them when it is 0). `logs` must outlive the scheduler's jobs.
[[nodiscard]] Status ScheduleLogUpkeep(cron::Scheduler& scheduler, LogStore& logs);

}  // namespace platform::host
