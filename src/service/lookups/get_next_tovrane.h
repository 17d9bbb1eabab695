#pragma once

#include "platform/base/error.h"
#include "platform/base/task.h"
#include "platform/host/host.h"
#include "platform/http/request_context.h"

namespace service::lookups {

// GET /getnexttovrane: answers the next train from the query value `from` towards `to` as the
// NextTrain JSON text {"sta":..,"eta":..} with status 200: a fresh (at most 120 s old) body from
// the `tovrane` cache under the key `from` + `to`, or else the first departure of the departures
// service's answer, which a background task then saves. A miss without both stations answers 202
// with a DummyRecord holding the time text. Fails with the departures service's HTTP errors
// (502, 504; nothing cached) or the failure of writing the answer; an answer that does not decode
// as AllDepartures logs "Failed to Unmarshal json" and ends the request abruptly.
platform::Task<platform::Status> GetNextTovrane(platform::http::RequestContext& ctx,
                                                platform::host::Host& host);

}  // namespace service::lookups
