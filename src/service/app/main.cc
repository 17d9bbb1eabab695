#include <fmt/format.h>

#include "platform/base/time_format.h"
#include "platform/host/host.h"
#include "platform/log/logger.h"
#include "service/app/install_service.h"
#include "service/lookups/departures.h"

#ifdef TOVRANE_WITH_MIMALLOC
#include <mimalloc.h>
#endif

namespace {
// Fixed when the program is built; only the banner shows them.
constexpr const char* kVersion = "5.0.1";
constexpr const char* kBuild = "2024-10-28T17:26:10+0000";
}  // namespace

int main(int argc, char** argv) {
#ifdef TOVRANE_WITH_MIMALLOC
  // Debian's mimalloc is built as C: when `new` finds no memory it ends the process with SIGABRT
  // instead of throwing std::bad_alloc, and, unless told to show its errors, without a word.
  // Its line ("mimalloc: error: out of memory in 'new'") tells the operator why the process
  // ended; it shows at most 16 errors, so a shortage that C code (SQLite, OpenSSL) survives
  // does not fill the console.
  mi_option_enable(mi_option_show_errors);
#endif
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
