#include "platform/http/front_door.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "platform/http/cors.h"
#include "platform/http/failure_translation.h"
#include "platform/http/layers.h"
#include "platform/http/percent_encoding.h"
#include "platform/http/recovery.h"

namespace platform::http {
namespace {

Task<Status> NotFound(RequestContext&) { co_return Fail(Error::Http(404, "Not Found")); }

// A path that some route matched, but not with the request's method. OPTIONS normally never
// gets here: the cross-origin layer answers every preflight.
Task<Status> MethodNotAllowed(RequestContext& ctx) {
  if (ctx.request().method == "OPTIONS") {
    Response& response = ctx.response();
    response.status = 204;
    response.no_body = true;
    response.started = true;
    co_return Status{};
  }
  ctx.response().headers.Set("Allow", ctx.allow());
  co_return Fail(Error::Http(405, "Method Not Allowed"));
}

}  // namespace

FrontDoor::FrontDoor(const Router& router, FrontDoorOptions options)
    : router_(router), options_(std::move(options)) {
  layers_.emplace_back(Recover);
  layers_.emplace_back(SecurityHeaders);
  layers_.emplace_back(StampStartTime);
  for (Middleware& layer : options_.layers) layers_.push_back(std::move(layer));
  options_.layers.clear();
  layers_.push_back(MakeCorsLayer(options_.allowed_origins));
}

Task<Status> FrontDoor::RunLayers(RequestContext& ctx, std::size_t index,
                                  const Handler& handler) const {
  if (index == layers_.size()) co_return co_await handler(ctx);
  // Two pointers fit in std::function's own room, so building `next` allocates nothing.
  struct Rest {
    std::size_t index;
    const Handler* handler;
  };
  const Rest rest{index + 1, &handler};
  const Handler next = [this, at = &rest](RequestContext& c) {
    return RunLayers(c, at->index, *at->handler);
  };
  co_return co_await layers_[index](ctx, next);
}

Task<bool> FrontDoor::Handle(RequestContext& ctx) const {
  TrimApiTrailingSlash(ctx.mutable_request());
  LoadIdentity(ctx, options_.identify);
  if (RedirectWww(ctx, options_.redirect_hosts)) co_return false;

  const Request& request = ctx.request();
  Router::Match match = router_.Lookup(request.method, RoutingPath(request.raw_path, request.path));
  ctx.SetPathValues(std::move(match.params));
  ctx.set_allow(std::move(match.allow));
  static const Handler kNotFound = NotFound;
  static const Handler kMethodNotAllowed = MethodNotAllowed;
  // The router's handlers live as long as the router, which outlives every request.
  const Handler& handler = match.handler != nullptr ? *match.handler
                           : ctx.allow().empty()    ? kNotFound
                                                    : kMethodNotAllowed;

  Status status = co_await RunLayers(ctx, 0, handler);
  if (status) co_return false;

  const ErrorAnswer answer = TranslateFailure(status.error());
  LogFailure(co_await boost::asio::this_coro::executor, ctx, answer);
  const bool was_started = ctx.response().started;
  WriteErrorAnswer(ctx, answer);
  co_return !was_started;
}

void FrontDoor::LogFailure(const boost::asio::any_io_executor& executor, const RequestContext& ctx,
                           const ErrorAnswer& answer) const {
  if (!options_.log_failure) return;
  const bool log_ip = !options_.log_ip || options_.log_ip();
  RequestLogEntry entry = MakeRequestLogEntry(ctx, answer, log_ip);
  // The callback runs once this task yields to write the answer: the answer never waits for it.
  boost::asio::post(executor, [log = options_.log_failure, entry = std::move(entry)]() mutable {
    log(std::move(entry));
  });
}

}  // namespace platform::http
