#include "platform/http/layers.h"

#include <algorithm>
#include <chrono>

namespace platform::http {
namespace {

constexpr std::string_view kApiPrefix = "/api/";

// Returns how many bytes at the end of a raw path spell its final "/": 1 for "/", 3 for an
// escaped "%2F", 0 when it ends otherwise.
std::size_t FinalSlashLength(std::string_view raw) {
  if (raw.ends_with("/")) return 1;
  if (raw.ends_with("%2F") || raw.ends_with("%2f")) return 3;
  return 0;
}

// Whether a forwarding header's value is a URI scheme (a letter, then letters, digits, "+", "-"
// or "."). Anything else ("https://evil.example/#", "https, http") would put the caller's text
// before the host of a redirect's Location, and counts as no header.
bool IsScheme(std::string_view text) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !letter(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

void TrimApiTrailingSlash(Request& request) {
  if (!request.path.starts_with(kApiPrefix) || !request.path.ends_with("/")) return;
  const std::size_t slash = FinalSlashLength(request.raw_path);
  if (slash == 0) return;
  request.path.pop_back();
  request.raw_path.resize(request.raw_path.size() - slash);
  // The target's path ends where its query begins; the same final bytes go there.
  std::size_t path_end = request.target.find('?');
  if (path_end == std::string::npos) path_end = request.target.size();
  if (path_end >= slash) request.target.erase(path_end - slash, slash);
}

std::string_view AuthorizationToken(const Request& request) {
  constexpr std::string_view kBearer = "Bearer ";
  std::string_view token = request.headers.Get("Authorization");
  if (token.starts_with(kBearer)) token.remove_prefix(kBearer.size());
  return token;
}

void LoadIdentity(RequestContext& ctx,
                  const std::function<AuthKind(std::string_view token)>& identify) {
  if (!identify || !ctx.request().headers.Has("Authorization")) return;
  ctx.set_auth(identify(AuthorizationToken(ctx.request())));
}

std::string RequestScheme(const Request& request) {
  if (request.tls) return "https";
  const Headers& headers = request.headers;
  if (auto v = headers.Get("X-Forwarded-Proto"); IsScheme(v)) return std::string(v);
  if (auto v = headers.Get("X-Forwarded-Protocol"); IsScheme(v)) return std::string(v);
  if (headers.Get("X-Forwarded-Ssl") == "on") return "https";
  if (auto v = headers.Get("X-Url-Scheme"); IsScheme(v)) return std::string(v);
  return "http";
}

bool RedirectWww(RequestContext& ctx, const std::vector<std::string>& hosts) {
  if (hosts.empty()) return false;
  const Request& request = ctx.request();
  if (!request.headers.Has("Host")) return false;
  const std::string_view host = request.headers.Get("Host");
  bool listed = false;
  for (const std::string& name : hosts) listed = listed || name == host;
  if (!listed || host.size() < 4) return false;
  // The request URI as received; an absolute-form target ("http://host/path") contributes only
  // its path and query, which is what the new host is asked for.
  std::string uri = request.target;
  if (!uri.starts_with("/")) {
    uri = request.raw_path;
    const std::size_t query = request.target.find('?');
    if (query != std::string::npos) uri += request.target.substr(query);
  }
  Response& response = ctx.response();
  response.status = 307;
  response.headers.Set("Location",
                       RequestScheme(request) + "://" + std::string(host.substr(4)) + uri);
  response.started = true;
  return true;
}

Task<Status> SecurityHeaders(RequestContext& ctx, const Handler& next) {
  Headers& headers = ctx.response().headers;
  headers.Set("X-XSS-Protection", "1; mode=block");
  headers.Set("X-Content-Type-Options", "nosniff");
  headers.Set("X-Frame-Options", "SAMEORIGIN");
  co_return co_await next(ctx);
}

Task<Status> StampStartTime(RequestContext& ctx, const Handler& next) {
  ctx.set_started_at(std::chrono::steady_clock::now());
  co_return co_await next(ctx);
}

}  // namespace platform::http
