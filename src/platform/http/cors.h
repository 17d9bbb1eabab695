#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/task.h"
#include "platform/http/handler.h"
#include "platform/http/request_context.h"

namespace platform::http {

// The methods that the cross-origin layer allows, joined as Access-Control-Allow-Methods says
// them.
inline constexpr std::string_view kCorsAllowedMethods = "GET,HEAD,PUT,PATCH,POST,DELETE";

// Returns the Access-Control-Allow-Origin value for `origin` under `allowed` (tried in order),
// or nothing when no entry allows it. "*" allows every origin with the value "*"; an entry equal
// to the origin allows it; an entry of the form "scheme://*.domain" allows any origin of that
// scheme whose host is one or more labels followed by ".domain"; any other entry holding "*" or
// "?" is a wildcard pattern over the whole origin ("*" any run of characters, "?" one). An
// origin allowed by a pattern or by equality gets itself as the value.
std::optional<std::string> AllowedOriginValue(const std::vector<std::string>& allowed,
                                              std::string_view origin);

// The cross-origin layer over `allowed` origins (empty means the single entry "*"). Appends
// Origin to Vary; answers every preflight (OPTIONS) itself with 204 and no body, setting Allow
// from route lookup's list, and for an allowed origin the Allow-Origin, Allow-Methods and
// Allow-Headers answers; every other request goes on to `next`, with Allow-Origin when allowed.
Middleware MakeCorsLayer(std::vector<std::string> allowed);

}  // namespace platform::http
