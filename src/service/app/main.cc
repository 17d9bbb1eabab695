#include <fmt/format.h>

#include "platform/base/time_format.h"
#include "platform/host/host.h"
#include "platform/log/logger.h"
#include "service/app/install_service.h"
#include "service/lookups/departures.h"

namespace {
// Fixed when the program is built; only the banner shows them.
constexpr const char* kVersion = "5.0.1";
constexpr const char* kBuild = "2024-10-28T17:26:10+0000";
}  // namespace

int main(int argc, char** argv) {
  platform::MarkProcessStart();
  service::lookups::HeaderZone();
  // Two line breaks: the banner is followed by one empty line.
  platform::log::Print(fmt::format("TOVRANE v{} build {}\n\n", kVersion, kBuild));

  auto host = platform::host::Host::Create(argc, argv);
  host->DescribeServeVariable(service::lookups::kBaseUrlEnv,
                              "the departures service's origin, https://host[:port] (required)");
  host->DescribeServeVariable(service::lookups::kTokenEnv,
                              "the departures service's access token, a UUID (required)");
  host->OnBeforeServe(service::app::installService);
  host->OnTerminate(service::app::stopService);
  if (auto done = host->Execute(); !done) platform::log::Fatal(done.error().FullText());
  return host->exit_status();
}
