#include "service/lookups/get_trains.h"

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/clock.h"
#include "platform/log/logger.h"
#include "service/cache/cache_records.h"
#include "service/lookups/departures.h"

namespace service::lookups {

using platform::Status;
using platform::Task;

Task<Status> getTrains(platform::http::RequestContext& ctx, platform::host::Host& host) {
  // These two go straight to standard output, unprefixed, and together make one line.
  platform::log::Stdout("$$:getTrains");
  platform::log::StdoutPieces({"-- ", ctx.QueryValuesText(), "\n"});

  const std::string from(ctx.QueryValue("from"));
  const std::string to(ctx.QueryValue("to"));
  const std::int64_t now = platform::UnixSeconds(platform::DefaultClock().Now());
  platform::log::PrintPieces({"-- ", std::to_string(now), "\n"});
  platform::log::PrintPieces({"-- From: ", from, "\n"});
  platform::log::PrintPieces({"-- To: ", to, "\n"});

  // The stations are checked before the cache: a lone value never answers from it.
  if (from.empty() || to.empty()) {
    boost::json::object dummy;
    dummy["ts"] = std::to_string(now);
    co_return ctx.Json(202, dummy);
  }
  platform::log::Print("-- Got something to search for");

  std::string key = from + to;
  if (auto hit = cache::findTrainRec(host.store(), key, now)) {
    platform::log::PrintPieces({"-- Cache hit train ", hit->Hash, "\n"});
    co_return ctx.Text(200, std::move(hit->Body));
  }

  const std::string path = TrainListPath(from, to);
  platform::log::PrintPieces({"-- url: ", path, "\n"});
  platform::log::PrintPieces({"-- full url: ", departuresBaseURL, path, "\n"});

  // Named arguments moved in: GCC 12 mishandles temporaries inside a co_await expression.
  std::string request_path = path;
  std::vector<std::pair<std::string, std::string>> no_headers;
  auto body = co_await FetchDepartures(std::move(request_path), std::move(no_headers));
  if (!body) co_return platform::Fail(body.error());

  // The answer does not wait for the save; the writer logs a failed save.
  cache::StartSaveTrainRec(host.store(), from, to, *body, now, std::move(key));
  co_return ctx.Text(200, std::move(*body));
}

}  // namespace service::lookups
