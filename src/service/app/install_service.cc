#include "service/app/install_service.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/cron/scheduler.h"
#include "platform/log/logger.h"
#include "service/app/static_route.h"
#include "service/cache/cleanup_db.h"
#include "service/lookups/departures.h"
#include "service/lookups/get_next_tovrane.h"
#include "service/lookups/get_trains.h"

namespace service::app {
namespace {

using platform::host::Host;
using platform::http::RequestContext;

// A rejected fixed route or job is a programming error, not a failure the host could report:
// the process ends at once with the rejection's text on standard error.
void MustSucceed(const platform::Status& status) {
  if (status) return;
  platform::log::Stderr(status.error().FullText() + "\n");
  std::abort();
}

}  // namespace

platform::Status installService(platform::host::ServeEvent& event) {
  // Without usable departures settings nothing should listen: the failure stops `serve`.
  if (auto loaded = lookups::LoadDeparturesSettings(); !loaded) return loaded;

  Host& host = event.host;
  // The scheduler lives until the process exits; its own task is the only thing that uses it,
  // so it is deliberately never destroyed (a reachable pointer, not a leak).
  static platform::cron::Scheduler* scheduler = nullptr;
  scheduler = new platform::cron::Scheduler(std::chrono::seconds(60), std::chrono::seconds(0));

  // The adapters are plain lambdas that return the handlers' coroutines: the host outlives every
  // request, so capturing it by reference is safe.
  MustSucceed(event.router.Add("GET", "/*", MakeStaticRoute(kPublicDir)));
  MustSucceed(event.router.Add(
      "GET", "/gettrains", [&host](RequestContext& ctx) { return lookups::getTrains(ctx, host); }));
  MustSucceed(event.router.Add("GET", "/getnexttovrane", [&host](RequestContext& ctx) {
    return lookups::GetNextTovrane(ctx, host);
  }));

  MustSucceed(scheduler->Add(cache::kCleanupJobId, cache::kCleanupSchedule, cache::CleanupJob()));
  scheduler->Start();
  return {};
}

}  // namespace service::app
