#pragma once

#include "platform/base/error.h"
#include "platform/host/host.h"

namespace service::app {

// The service's before-serve hook. Reads the departures settings (failing, so that nothing
// listens, when they are missing or malformed), creates the scheduler (60 s ticks, UTC), registers
// GET /*, GET /gettrains and GET /getnexttovrane in this order, adds the job "cleanup" at
// "*/10 * * * *" and starts the scheduler. A route or job that the router or scheduler rejects is
// a programming error: it ends the process abnormally with the rejection's text.
[[nodiscard]] platform::Status installService(platform::host::ServeEvent& event);

// The service's terminate hook: stops the scheduler's ticking and waits for its thread, so that
// nothing it runs is left reading objects that the process's exit destroys. After it, a later
// installService leaves its scheduler unstarted. Never fails.
[[nodiscard]] platform::Status stopService();

}  // namespace service::app
