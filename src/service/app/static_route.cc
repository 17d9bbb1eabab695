#include "service/app/static_route.h"

#include <utility>

namespace service::app {
namespace {

// Answers one GET for a file under `public_dir`. The content server takes this place; until then
// no file is found.
platform::Task<platform::Status> ServeStatic(platform::http::RequestContext&,
                                             std::filesystem::path) {
  co_return platform::Fail(platform::Error::Http(404, "Not Found"));
}

}  // namespace

platform::http::Handler MakeStaticRoute(std::filesystem::path public_dir) {
  // Not a coroutine itself: the coroutine gets its arguments by value, not through the capture.
  return [public_dir = std::move(public_dir)](platform::http::RequestContext& ctx) {
    return ServeStatic(ctx, public_dir);
  };
}

}  // namespace service::app
