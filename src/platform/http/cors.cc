#include "platform/http/cors.h"

#include <memory>
#include <utility>

namespace platform::http {
namespace {

// Glob match over the whole text: "*" any run of characters (also none), "?" exactly one.
bool WildcardMatch(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool IsLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// "https://*.example.com" allows "https://a.example.com" and "https://a.b.example.com": the
// "*" label stands for one or more host labels, never for a scheme, port or path.
bool SubdomainMatch(std::string_view entry, std::string_view origin) {
  const std::size_t mark = entry.find("://*.");
  if (mark == std::string_view::npos) return false;
  const std::string_view scheme = entry.substr(0, mark + 3);  // "https://"
  const std::string_view domain = entry.substr(mark + 4);     // ".example.com"
  if (domain.find_first_of("*?") != std::string_view::npos) return false;
  if (origin.size() <= scheme.size() + domain.size()) return false;
  if (origin.substr(0, scheme.size()) != scheme) return false;
  if (origin.substr(origin.size() - domain.size()) != domain) return false;
  const std::string_view labels =
      origin.substr(scheme.size(), origin.size() - scheme.size() - domain.size());
  for (char c : labels) {
    if (!IsLabelChar(c)) return false;
  }
  return labels.front() != '.' && labels.back() != '.';
}

bool IsPattern(std::string_view entry) { return entry.find_first_of("*?") != std::string::npos; }

Task<Status> AnswerPreflight(RequestContext& ctx) {
  Response& response = ctx.response();
  response.status = 204;
  response.body.clear();
  response.no_body = true;
  response.started = true;
  co_return Status{};
}

}  // namespace

std::optional<std::string> AllowedOriginValue(const std::vector<std::string>& allowed,
                                              std::string_view origin) {
  for (const std::string& entry : allowed) {
    if (entry == "*") return std::string("*");
    if (entry == origin) return std::string(origin);
    if (!IsPattern(entry)) continue;
    // A "scheme://*." entry is only ever a subdomain pattern, never a looser whole-origin one.
    const bool matched = entry.find("://*.") != std::string::npos ? SubdomainMatch(entry, origin)
                                                                  : WildcardMatch(entry, origin);
    if (matched) return std::string(origin);
  }
  return std::nullopt;
}

namespace {

// The layer's body. `allowed` belongs to the layer, which lives as long as the server's front
// door and so outlives every request. A reference rather than a share of the list: the I/O
// threads of a busy server would otherwise all count references on one shared counter for
// every request.
Task<Status> CrossOrigin(const std::vector<std::string>& allowed, RequestContext& ctx,
                         const Handler& next) {
  const Request& request = ctx.request();
  Headers& headers = ctx.response().headers;
  headers.Add("Vary", "Origin");
  const bool preflight = request.method == "OPTIONS";
  if (preflight && !ctx.allow().empty()) headers.Set("Allow", ctx.allow());

  // A request without an Origin header is not a cross-origin one, whatever the list allows.
  const std::optional<std::string> value =
      request.headers.Has("Origin") ? AllowedOriginValue(allowed, request.headers.Get("Origin"))
                                    : std::nullopt;
  if (!value) {
    if (preflight) co_return co_await AnswerPreflight(ctx);
    co_return co_await next(ctx);
  }
  headers.Set("Access-Control-Allow-Origin", *value);
  if (!preflight) co_return co_await next(ctx);

  headers.Add("Vary", "Access-Control-Request-Method");
  headers.Add("Vary", "Access-Control-Request-Headers");
  headers.Set("Access-Control-Allow-Methods", std::string(kCorsAllowedMethods));
  if (request.headers.Has("Access-Control-Request-Headers")) {
    headers.Set("Access-Control-Allow-Headers",
                std::string(request.headers.Get("Access-Control-Request-Headers")));
  }
  co_return co_await AnswerPreflight(ctx);
}

}  // namespace

Middleware MakeCorsLayer(std::vector<std::string> allowed) {
  if (allowed.empty()) allowed.emplace_back("*");
  // Held by pointer so that the list stays where it is when the layer is moved or copied.
  auto origins = std::make_shared<const std::vector<std::string>>(std::move(allowed));
  return [origins](RequestContext& ctx, const Handler& next) {
    return CrossOrigin(*origins, ctx, next);
  };
}

}  // namespace platform::http
