#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <vector>

#include "platform/base/task.h"
#include "platform/http/handler.h"
#include "platform/http/request_context.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace platform::http {

struct ErrorAnswer;

// Every request's way through the host: the pre-routing steps (trailing-slash rule, identity
// loading, "www." redirect), route lookup, the layers around the chosen handler (recovery,
// security headers, start-time stamp, the host's own layers, cross-origin), and the failure
// translation with its request log entry. Holds only settings fixed at start.
//
// Thread safety: Handle may run on many connections at once.
class FrontDoor {
 public:
  FrontDoor(const Router& router, FrontDoorOptions options);

  // Runs one request and leaves its answer in `ctx.response()`. Returns true when that answer
  // is the front door's error answer (the server logs a failed write of it). Lets
  // AbandonRequest through: the server then drops the connection.
  Task<bool> Handle(RequestContext& ctx) const;

  const FrontDoorOptions& options() const { return options_; }

 private:
  Task<Status> RunLayers(RequestContext& ctx, std::size_t index, const Handler& handler) const;
  void LogFailure(const boost::asio::any_io_executor& executor, const RequestContext& ctx,
                  const ErrorAnswer& answer) const;

  const Router& router_;
  FrontDoorOptions options_;
  std::vector<Middleware> layers_;
};

}  // namespace platform::http
