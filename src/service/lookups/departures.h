#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/task.h"
#include "platform/client/http_client.h"

namespace service::lookups {

// The departures service's base address: an https:// origin without a trailing slash. Set once by
// LoadDeparturesSettings before the server listens; only read afterwards.
extern std::string departuresBaseURL;
// The access token, a canonical UUID, sent as the query value `accessToken`. Set once like
// departuresBaseURL. Never printed or logged.
extern std::string departuresToken;

// The environment variables that carry the two settings.
inline constexpr const char* kBaseUrlEnv = "DEPARTURES_BASE_URL";
inline constexpr const char* kTokenEnv = "DEPARTURES_TOKEN";

// Returns success when `url` is an https:// origin: scheme, a host name, IPv4 address or
// bracketed IPv6 address, an optional port 1..65535, and nothing after (no path, no trailing
// slash, no user part, query or fragment). Fails with a one-line reason naming the value.
[[nodiscard]] platform::Status CheckBaseUrl(std::string_view url);
// Returns success when `token` is a UUID in the canonical 8-4-4-4-12 hexadecimal form. Fails with
// a one-line reason that never repeats the value.
[[nodiscard]] platform::Status CheckToken(std::string_view token);

// Reads both settings from DEPARTURES_BASE_URL and DEPARTURES_TOKEN and sets departuresBaseURL and
// departuresToken. Fails, changing nothing, with one line naming the variable when either is
// missing or malformed.
[[nodiscard]] platform::Status LoadDeparturesSettings();

// The fixed zone in which request header times are written: "GMT", 0 seconds east of UTC.
struct FixedZone {
  std::string name;
  std::chrono::seconds offset;
};
// Returns the header zone; the first call makes it (the entry point calls it before the banner).
const FixedZone& HeaderZone();

// Returns the "If-Modified-Since" value for a request sent at `now`: two minutes earlier in the
// header zone, as "Tue, 5 Mar 2024 09:07:02 GMT" (the day of the month not padded).
std::string IfModifiedSince(platform::Clock::TimePoint now);

// Returns "/next/{from}/to/{to}?accessToken=" with both stations escaped as one path segment
// each; the token is appended only when sending, so the result is also what the logs show.
std::string NextTrainPath(std::string_view from, std::string_view to);
// Returns "/all/{from}/to/{to}/10?accessToken=", escaped like NextTrainPath.
std::string TrainListPath(std::string_view from, std::string_view to);

// The one client of the departures service for the whole process: keep-alive with at most 10
// idle connections closed after 30 s, no proxy, no compression, up to 10 redirects, no cookies,
// connect time-out 5 s and whole-answer time-out 15 s. Made on first use.
//
// Thread safety: safe for concurrent use.
platform::client::HttpClient& departuresClient();

// Sends GET departuresBaseURL + `path_and_query` + departuresToken with `headers` through
// departuresClient and returns the body of the answer, read whole. Fails with the HTTP error
// 502 "Bad Gateway" when the service can't be reached, TLS fails, no headers arrive, the body
// breaks off, or the status lies outside 200..299 and the body is not a departures record; with
// 504 "Gateway Timeout" on a time-out.
// The failure's cause names what went wrong, never the token.
platform::Task<platform::Result<std::string>> FetchDepartures(
    std::string path_and_query, std::vector<std::pair<std::string, std::string>> headers);

}  // namespace service::lookups
