#include "platform/host/https_redirect.h"

#include <memory>

namespace platform::host {
namespace {

// "example.com:80" -> "example.com", "[::1]:80" -> "[::1]"; a name without a port stays.
std::string_view WithoutPort(std::string_view host) {
  if (host.starts_with("[")) {
    const std::size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  const std::size_t colon = host.rfind(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

// The route bodies are named coroutines taking their arguments by value: their frames hold
// copies and never point into a closure kept by the router.
Task<Status> AnswerChallenge(const acme::ChallengeStore* store, http::RequestContext& ctx) {
  std::optional<std::string> answer = store->Answer(ctx.request().path);
  if (!answer) co_return Fail(Error::Http(404, "Not Found"));
  co_return ctx.Text(200, std::move(*answer));
}

Task<Status> RedirectToHttps(std::uint16_t https_port, std::shared_ptr<const std::string> fallback,
                             http::RequestContext& ctx) {
  const http::Request& request = ctx.request();
  http::Response& response = ctx.response();
  response.status = 302;
  response.headers.Set("Location", HttpsLocation(request.headers.Get("Host"), request.target,
                                                 https_port, *fallback));
  response.started = true;
  co_return Status{};
}

}  // namespace

std::string HttpsLocation(std::string_view host_header, std::string_view target,
                          std::uint16_t https_port, std::string_view fallback_host) {
  std::string host(WithoutPort(host_header));
  if (host.empty()) host = fallback_host;
  // The fallback is the host part of the listen address, bare: an IPv6 one needs its brackets
  // back before a port can follow.
  if (host.find(':') != std::string::npos && !host.starts_with("[")) host = "[" + host + "]";
  if (https_port != 443) host += ":" + std::to_string(https_port);
  // An absolute-form target ("http://host/path?q") keeps only its path and query.
  std::string uri(target);
  if (!uri.starts_with("/")) {
    const std::size_t scheme = uri.find("://");
    const std::size_t path = scheme == std::string::npos ? 0 : uri.find_first_of("/?", scheme + 3);
    if (path == std::string::npos) {
      uri = "/";
    } else {
      uri = uri[path] == '?' ? "/" + uri.substr(path) : uri.substr(path);
    }
  }
  return "https://" + host + uri;
}

Status RegisterPlainRoutes(http::Router& router, const acme::ChallengeStore& challenges,
                           std::uint16_t https_port, std::string fallback_host) {
  const acme::ChallengeStore* store = &challenges;
  Status challenge =
      router.Add("GET", std::string(acme::kChallengePrefix) + "{token}",
                 [store](http::RequestContext& ctx) { return AnswerChallenge(store, ctx); });
  if (!challenge) return challenge;
  auto fallback = std::make_shared<const std::string>(std::move(fallback_host));
  return router.Add("*", "/*", [https_port, fallback](http::RequestContext& ctx) {
    return RedirectToHttps(https_port, fallback, ctx);
  });
}

}  // namespace platform::host
