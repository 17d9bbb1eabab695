/*
 * Runs the log store's delete of expired entries, at once or as a scheduled job; a failure ends as
 * a printed line and does not reach the caller.
 */
#include "platform/host/log_upkeep.h"

#include <string>

#include "platform/log/logger.h"

namespace platform::host {

void RemoveExpiredLogs(LogStore& logs) {
  if (Status deleted = logs.DeleteExpired(); !deleted) {
    log::Print("-- failed to remove old request log entries: " + deleted.error().text());
  }
}

Status ScheduleLogUpkeep(cron::Scheduler& scheduler, LogStore& logs) {
  LogStore* store = &logs;
  return scheduler.Add(std::string(kLogUpkeepJobId), kLogUpkeepSchedule,
                       [store] { RemoveExpiredLogs(*store); });
}

}  // namespace platform::host
