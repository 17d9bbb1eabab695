#include "service/lookups/get_next_tovrane.h"

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/time_format.h"
#include "platform/http/handler.h"
#include "platform/log/logger.h"
#include "service/cache/cache_records.h"
#include "service/lookups/departures.h"
#include "service/trains/all_departures.h"
#include "service/trains/next_train.h"

namespace service::lookups {

using platform::Status;
using platform::Task;

Task<Status> GetNextTovrane(platform::http::RequestContext& ctx, platform::host::Host& host) {
  platform::log::Print("$$:GetNextTovrane");
  platform::log::PrintPieces({"-- ", ctx.QueryValuesText(), "\n"});

  const std::string from(ctx.QueryValue("from"));
  const std::string to(ctx.QueryValue("to"));
  const auto wall = platform::DefaultClock().Now();
  const std::string time_text = platform::TimeText(wall);
  const std::int64_t now = platform::UnixSeconds(wall);
  platform::log::PrintPieces({"-- ", time_text, "\n"});
  platform::log::PrintPieces({"-- From: ", from, "\n"});
  platform::log::PrintPieces({"-- To: ", to, "\n"});

  // The cache comes before the station check: a lone value that equals a key is a hit.
  std::string key = from + to;
  if (auto hit = cache::findTovraneRec(host.store(), key, now)) {
    platform::log::PrintPieces({"-- Cache hit tovrane ", hit->Hash, "\n"});
    co_return ctx.Text(200, std::move(hit->Body));
  }
  if (from.empty() || to.empty()) {
    boost::json::object dummy;
    dummy["ts"] = time_text;
    co_return ctx.Json(202, dummy);
  }
  platform::log::Print("-- Got something to search for");

  const std::string path = NextTrainPath(from, to);
  platform::log::PrintPieces({"-- url: ", path, "\n"});
  platform::log::PrintPieces({"-- full url: ", departuresBaseURL, path, "\n"});

  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("If-Modified-Since", IfModifiedSince(wall));
  // Named arguments moved in: GCC 12 mishandles temporaries inside a co_await expression.
  std::string request_path = path;
  auto body = co_await FetchDepartures(std::move(request_path), std::move(headers));
  if (!body) co_return platform::Fail(body.error());

  auto departures = trains::DecodeAllDepartures(*body);
  if (!departures) {
    platform::log::Print("Failed to Unmarshal json");
    platform::http::Panic(departures.error());
  }
  std::string answer = trains::EncodeNextTrain(trains::FirstTrain(*departures));

  // The answer does not wait for the save; the writer logs a failed save.
  cache::StartSaveTovraneRec(host.store(), std::move(key), answer, now);
  co_return ctx.Text(200, std::move(answer));
}

}  // namespace service::lookups
