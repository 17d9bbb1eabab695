#pragma once

#include "platform/base/error.h"
#include "platform/base/task.h"
#include "platform/host/host.h"
#include "platform/http/request_context.h"

namespace service::lookups {

// GET /gettrains: answers the departure board between the query values `from` and `to`. Without
// both stations answers 202 with a DummyRecord holding the Unix second. Otherwise answers, as
// text with status 200, a fresh (at most 120 s old) body from the `trains` cache, or else the
// departures service's body byte for byte, which a background task then saves under the key
// `from` + `to`. Fails, for the front door to answer, with the departures service's HTTP errors
// (502, 504; nothing is cached then) or the failure of writing the answer.
platform::Task<platform::Status> getTrains(platform::http::RequestContext& ctx,
                                           platform::host::Host& host);

}  // namespace service::lookups
