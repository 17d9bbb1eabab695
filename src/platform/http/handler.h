#pragma once

#include <functional>

#include "platform/base/error.h"
#include "platform/base/task.h"
#include "platform/http/request_context.h"

namespace platform::http {

// A route handler or layer body: runs on the request's task; either answers through the context
// and succeeds, or returns the failure that the front door answers.
using Handler = std::function<Task<Status>(RequestContext&)>;

// A layer around a handler: gets the context and the rest of the chain (`next`).
using Middleware = std::function<Task<Status>(RequestContext&, const Handler& next)>;

// Ends the request abruptly with `error`, as a fault would: the recovery layer catches it and the
// front door answers it (generic 400 unless its chain holds a recognised kind).
[[noreturn]] void Panic(Error error);

}  // namespace platform::http
