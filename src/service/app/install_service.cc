#include "service/app/install_service.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/client/http_client.h"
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

// The running scheduler. It is stopped by stopService() while the process is still whole: its
// thread reads the process-wide clock, which the exit handlers destroy. Until then it is
// deliberately never destroyed (a reachable pointer, not a leak), so that it never depends on
// the order in which static objects go.
std::mutex scheduler_mutex;
platform::cron::Scheduler* running_scheduler = nullptr;  // guarded by scheduler_mutex
bool scheduler_stopped = false;                          // guarded by scheduler_mutex

}  // namespace

platform::Status installService(platform::host::ServeEvent& event) {
  // Without usable departures settings nothing should listen: the failure stops `serve`.
  if (auto loaded = lookups::LoadDeparturesSettings(); !loaded) return loaded;
  // Nor when the certificates given for the calls to it cannot be read: every call would fail.
  if (auto trusted = platform::client::HttpClient::CheckTrustOverride(); !trusted) return trusted;

  Host& host = event.host;
  auto scheduler = std::make_unique<platform::cron::Scheduler>(std::chrono::seconds(60),
                                                               std::chrono::seconds(0));

  // The adapters are plain lambdas that return the handlers' coroutines: the host outlives every
  // request, so capturing it by reference is safe.
  MustSucceed(event.router.Add("GET", "/*", MakeStaticRoute(kPublicDir)));
  MustSucceed(event.router.Add(
      "GET", "/gettrains", [&host](RequestContext& ctx) { return lookups::getTrains(ctx, host); }));
  MustSucceed(event.router.Add("GET", "/getnexttovrane", [&host](RequestContext& ctx) {
    return lookups::GetNextTovrane(ctx, host);
  }));

  MustSucceed(scheduler->Add(cache::kCleanupJobId, cache::kCleanupSchedule, cache::CleanupJob()));
  std::lock_guard lock(scheduler_mutex);
  // A stop that came first leaves the scheduler unstarted: nothing would end its thread.
  if (scheduler_stopped) return {};
  scheduler->Start();
  running_scheduler = scheduler.release();
  return {};
}

platform::Status stopService() {
  platform::cron::Scheduler* scheduler = nullptr;
  {
    std::lock_guard lock(scheduler_mutex);
    scheduler_stopped = true;
    scheduler = std::exchange(running_scheduler, nullptr);
  }
  // Stops the ticking and waits for its thread.
  delete scheduler;
  return {};
}

}  // namespace service::app
