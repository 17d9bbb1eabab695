#include "service/lookups/departures.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cctype>
#include <cstdlib>

#include "platform/base/time_format.h"
#include "platform/http/percent_encoding.h"
#include "service/trains/all_departures.h"

namespace service::lookups {

std::string departuresBaseURL;
std::string departuresToken;

namespace {

using platform::Error;
using platform::Fail;
using platform::Status;

bool IsHostNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The base URL as a refusal shows it: a user part ("user:password@"), a query and a fragment,
// where an operator may have put a password or the access token, are each shown as "***". The
// user part runs to the last "@": a password typed with a "/", "?" or "#" in it is hidden whole
// (an "@" further on, in a query, hides the host as well, which shows too little, not too much).
std::string Shown(std::string_view url) {
  std::string shown(url);
  const std::size_t scheme = shown.find("://");
  const std::size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t at = shown.rfind('@');
  if (at != std::string::npos && at >= authority) {
    shown.replace(authority, at - authority, "***");
  }
  const std::size_t rest = shown.find_first_of("?#", authority);
  if (rest != std::string::npos) shown.replace(rest + 1, std::string::npos, "***");
  return shown;
}

// Returns success for "" or ":N" with N in 1..65535 and no leading sign or blank.
Status CheckPort(std::string_view url, std::string_view port_part) {
  if (port_part.empty()) return {};
  if (port_part[0] != ':' || port_part.size() < 2 || port_part.size() > 6) {
    return Fail(Error::Plain(fmt::format("{} {:?} has a malformed port", kBaseUrlEnv, Shown(url))));
  }
  long port = 0;
  for (char c : port_part.substr(1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return Fail(
          Error::Plain(fmt::format("{} {:?} has a malformed port", kBaseUrlEnv, Shown(url))));
    }
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) {
    return Fail(
        Error::Plain(fmt::format("{} {:?} has a port outside 1..65535", kBaseUrlEnv, Shown(url))));
  }
  return {};
}

// Removes every occurrence of the token from a transport's failure text, so that no log line or
// request-log entry ever carries it.
std::string WithoutToken(std::string text) {
  if (departuresToken.empty()) return text;
  for (auto at = text.find(departuresToken); at != std::string::npos;
       at = text.find(departuresToken, at)) {
    text.erase(at, departuresToken.size());
  }
  return text;
}

}  // namespace

Status CheckBaseUrl(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) {
    return Fail(
        Error::Plain(fmt::format("{} {:?} must begin with https://", kBaseUrlEnv, Shown(url))));
  }
  const std::string_view authority = url.substr(kScheme.size());
  if (authority.empty()) {
    return Fail(Error::Plain(fmt::format("{} {:?} names no host", kBaseUrlEnv, Shown(url))));
  }
  if (authority.find_first_of("/?#@") != std::string_view::npos) {
    return Fail(Error::Plain(fmt::format(
        "{} {:?} must be an origin only (scheme, host, optional port; no path or trailing slash)",
        kBaseUrlEnv, Shown(url))));
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) {
      return Fail(
          Error::Plain(fmt::format("{} {:?} has a malformed IPv6 host", kBaseUrlEnv, Shown(url))));
    }
    // Only an address that reads: "[:]" or "[1:2:3]" would fail every call instead of the start.
    const std::string literal(authority.substr(1, close - 1));
    in6_addr address{};
    if (::inet_pton(AF_INET6, literal.c_str(), &address) != 1) {
      return Fail(
          Error::Plain(fmt::format("{} {:?} has a malformed IPv6 host", kBaseUrlEnv, Shown(url))));
    }
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon);
    if (host.empty()) {
      return Fail(Error::Plain(fmt::format("{} {:?} names no host", kBaseUrlEnv, Shown(url))));
    }
    for (char c : host) {
      if (!IsHostNameChar(c)) {
        return Fail(Error::Plain(fmt::format("{} {:?} holds a character not allowed in a host name",
                                             kBaseUrlEnv, Shown(url))));
      }
    }
  }
  return CheckPort(url, port);
}

Status CheckToken(std::string_view token) {
  // Dashes after 8, 13, 18 and 23 characters: 8-4-4-4-12.
  bool ok = token.size() == 36;
  for (std::size_t i = 0; ok && i < token.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    ok = dash_place ? token[i] == '-' : IsHex(token[i]);
  }
  if (!ok) {
    return Fail(Error::Plain(fmt::format(
        "{} must be a UUID in the form xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx (hexadecimal digits)",
        kTokenEnv)));
  }
  return {};
}

Status LoadDeparturesSettings() {
  const char* url = std::getenv(kBaseUrlEnv);
  if (url == nullptr || *url == '\0') {
    return Fail(Error::Plain(fmt::format(
        "{} is not set: it must name the departures service as an https:// origin", kBaseUrlEnv)));
  }
  const char* token = std::getenv(kTokenEnv);
  if (token == nullptr || *token == '\0') {
    return Fail(Error::Plain(fmt::format(
        "{} is not set: it must hold the departures service's access token (a UUID)", kTokenEnv)));
  }
  if (auto checked = CheckBaseUrl(url); !checked) return checked;
  if (auto checked = CheckToken(token); !checked) return checked;
  departuresBaseURL = url;
  departuresToken = token;
  return {};
}

const FixedZone& HeaderZone() {
  static const FixedZone zone{"GMT", std::chrono::seconds(0)};
  return zone;
}

std::string IfModifiedSince(platform::Clock::TimePoint now) {
  // HeaderDateUnpadded writes UTC with the letters GMT; the header zone adds its offset of zero.
  return platform::HeaderDateUnpadded(now - std::chrono::seconds(120) + HeaderZone().offset);
}

std::string NextTrainPath(std::string_view from, std::string_view to) {
  return fmt::format("/next/{}/to/{}?accessToken=", platform::http::EscapePathSegment(from),
                     platform::http::EscapePathSegment(to));
}

std::string TrainListPath(std::string_view from, std::string_view to) {
  return fmt::format("/all/{}/to/{}/10?accessToken=", platform::http::EscapePathSegment(from),
                     platform::http::EscapePathSegment(to));
}

platform::client::HttpClient& departuresClient() {
  // Lives as long as the process and is never destroyed: at exit a call still in flight is cut
  // off with the process instead of being completed onto a server that is already gone.
  static platform::client::HttpClient* const client = new platform::client::HttpClient([] {
    platform::client::Options options;
    options.max_idle_connections = 10;
    options.idle_timeout = std::chrono::seconds(30);
    options.connect_timeout = std::chrono::seconds(5);
    options.total_timeout = std::chrono::seconds(15);
    options.max_redirects = 10;
    return options;
  }());
  return *client;
}

platform::Task<platform::Result<std::string>> FetchDepartures(
    std::string path_and_query, std::vector<std::pair<std::string, std::string>> headers) {
  platform::client::Request request;
  request.url = departuresBaseURL + path_and_query + departuresToken;
  request.headers = std::move(headers);
  auto answer = co_await departuresClient().Get(std::move(request));
  if (!answer) {
    const Error& failure = answer.error();
    if (failure.kind() == platform::ErrorKind::kHttp) {
      // Keep the client's status and message once; only its cause goes below them.
      const Error& inner = failure.cause() != nullptr ? *failure.cause() : failure;
      co_return Fail(Error::Http(failure.status(), failure.text(),
                                 Error::Plain(WithoutToken(inner.FullText()))));
    }
    co_return Fail(
        Error::Http(502, "Bad Gateway.", Error::Plain(WithoutToken(failure.FullText()))));
  }
  // The status alone does not decide: an answer whose body is a whole departures record is used
  // like any other, whatever its status. Any other body with a status outside 2xx (an error
  // page, an empty body) is the service failing: neither answered on as a board nor cached.
  if ((answer->status < 200 || answer->status > 299) &&
      !trains::DecodeAllDepartures(answer->body)) {
    co_return Fail(Error::Http(
        502, "Bad Gateway.",
        Error::Plain(fmt::format("departures service answered with status {}", answer->status))));
  }
  co_return std::move(answer->body);
}

}  // namespace service::lookups
