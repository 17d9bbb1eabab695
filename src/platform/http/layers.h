#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/task.h"
#include "platform/http/handler.h"
#include "platform/http/request_context.h"

namespace platform::http {

// Trailing-slash rule: a path that begins with "/api/" and ends with "/" loses that one final
// slash in `path`, `raw_path` and `target` (no redirect). Other requests stay as they are.
void TrimApiTrailingSlash(Request& request);

// Returns the Authorization header's value less a leading "Bearer "; "" without the header.
std::string_view AuthorizationToken(const Request& request);

// Identity loading: when the request has an Authorization header, its value less a leading
// "Bearer " is passed to `identify` and the kind it returns is recorded on the context. Never
// fails and never answers; a null `identify` leaves the request a guest's.
void LoadIdentity(RequestContext& ctx,
                  const std::function<AuthKind(std::string_view token)>& identify);

// Returns the scheme the caller used: "https" on TLS, else the first of X-Forwarded-Proto,
// X-Forwarded-Protocol, X-Forwarded-Ssl ("on" meaning "https") and X-Url-Scheme that is set,
// else "http".
std::string RequestScheme(const Request& request);

// The "www." redirect: when the Host header equals one of `hosts` exactly, answers 307 with
// Location = scheme "://" Host-without-its-first-four-characters and the request URI as
// received, and returns true (nothing else may run). Returns false for every other request.
bool RedirectWww(RequestContext& ctx, const std::vector<std::string>& hosts);

// Security headers: sets X-XSS-Protection, X-Content-Type-Options and X-Frame-Options before
// `next` runs, and returns its result.
Task<Status> SecurityHeaders(RequestContext& ctx, const Handler& next);

// Start-time stamp: records the current time on the context (the request log's execTime counts
// from it) and returns the result of `next`.
Task<Status> StampStartTime(RequestContext& ctx, const Handler& next);

}  // namespace platform::http
