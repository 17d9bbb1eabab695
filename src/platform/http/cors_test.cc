/*
 * Tests the cross-origin rules at two levels: the matching of an origin against a list of entries,
 * and the layer's effect on a request. The layer tests build a context, drive the layer to
 * completion with a stub handler and then look at the response headers and at whether the stub
 * ran. That last point separates preflights, which the layer answers itself, from other requests,
 * which it passes on.
 */
#include "platform/http/cors.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace platform::http {
namespace {

TEST(AllowedOriginValueTest, EntriesAreTriedInOrder) {
  struct Case {
    std::vector<std::string> allowed;
    std::string origin;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {{"*"}, "https://any.example", "*"},
      {{"https://a.example", "*"}, "https://a.example", "https://a.example"},
      {{"https://a.example", "*"}, "https://b.example", "*"},
      {{"https://a.example"}, "https://b.example", std::nullopt},
      {{"https://a.example"}, "http://a.example", std::nullopt},
      // A "*" label stands for one or more host labels, nothing else.
      {{"https://*.example.com"}, "https://app.example.com", "https://app.example.com"},
      {{"https://*.example.com"}, "https://a.b.example.com", "https://a.b.example.com"},
      {{"https://*.example.com"}, "https://example.com", std::nullopt},
      {{"https://*.example.com"}, "http://app.example.com", std::nullopt},
      {{"https://*.example.com"}, "https://evil.com/.example.com", std::nullopt},
      // Whole-origin wildcards.
      {{"http://localhost:*"}, "http://localhost:5173", "http://localhost:5173"},
      {{"http://host?.test"}, "http://host1.test", "http://host1.test"},
      {{"http://host?.test"}, "http://host12.test", std::nullopt},
      {{}, "https://a.example", std::nullopt},
  };
  for (const Case& c : cases) {
    // All rows share one expectation, so the trace tells which origin failed.
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(AllowedOriginValue(c.allowed, c.origin), c.value);
  }
}

// Runs the layer over a request and reports whether `next` ran.
bool RunLayer(const Middleware& layer, RequestContext& ctx) {
  bool ran = false;
  // The coroutine reaches ran through the closure, so next and ran must both outlive the run of
  // the loop below.
  const Handler next = [&ran](RequestContext& c) -> Task<Status> {
    ran = true;
    co_return c.Text(200, "next");
  };
  // The layer completes without suspending when `next` does not suspend, so it can be driven
  // here without an I/O loop.
  boost::asio::io_context ioc;
  // co_spawn only queues the work, which is done inside run(). Detached drops the returned Status,
  // so tests judge by ran and the response.
  boost::asio::co_spawn(ioc, layer(ctx, next), boost::asio::detached);
  ioc.run();
  return ran;
}

RequestContext MakeContext(std::string method, std::vector<Headers::Field> fields) {
  Request request;
  request.method = std::move(method);
  request.target = request.raw_path = request.path = "/x";
  // The reference is not const, so each value can be moved out of the by-value parameter.
  for (auto& [name, value] : fields) request.headers.Add(name, std::move(value));
  return RequestContext(std::move(request));
}

TEST(CorsLayerTest, RefusedOriginGetsNoAllowOrigin) {
  const Middleware layer = MakeCorsLayer({"https://a.example"});
  RequestContext get = MakeContext("GET", {{"Origin", "https://evil.example"}});
  // The layer does not block a refused origin's request; the browser withholds the answer from the
  // page because the allow header is absent.
  EXPECT_TRUE(RunLayer(layer, get));
  EXPECT_FALSE(get.response().headers.Has("Access-Control-Allow-Origin"));
  // Vary is added before the origin is judged, so that a cache does not reuse this answer for an
  // origin that is allowed.
  EXPECT_EQ(get.response().headers.Get("Vary"), "Origin");

  RequestContext preflight = MakeContext("OPTIONS", {{"Origin", "https://evil.example"}});
  // Sets the list that route lookup would supply; the layer copies it to Allow on OPTIONS only.
  preflight.set_allow("OPTIONS, GET");
  // Even a refused preflight ends in the layer with 204, without the headers that would grant
  // access.
  EXPECT_FALSE(RunLayer(layer, preflight));
  EXPECT_EQ(preflight.response().status, 204);
  EXPECT_TRUE(preflight.response().no_body);
  EXPECT_EQ(preflight.response().headers.Get("Allow"), "OPTIONS, GET");
  EXPECT_FALSE(preflight.response().headers.Has("Access-Control-Allow-Methods"));
}

TEST(CorsLayerTest, AllowedPreflightWithoutRequestHeadersSetsNoAllowHeaders) {
  const Middleware layer = MakeCorsLayer({"https://a.example"});
  RequestContext preflight = MakeContext("OPTIONS", {{"Origin", "https://a.example"}});
  EXPECT_FALSE(RunLayer(layer, preflight));
  const Headers& headers = preflight.response().headers;
  EXPECT_EQ(headers.Get("Access-Control-Allow-Origin"), "https://a.example");
  EXPECT_EQ(headers.Get("Access-Control-Allow-Methods"), "GET,HEAD,PUT,PATCH,POST,DELETE");
  // Allow-Headers echoes the list the request asks for, and this request names none.
  EXPECT_FALSE(headers.Has("Access-Control-Allow-Headers"));
  EXPECT_FALSE(headers.Has("Allow"));  // route lookup produced no list
  EXPECT_FALSE(headers.Has("Access-Control-Allow-Credentials"));
  EXPECT_FALSE(headers.Has("Access-Control-Max-Age"));
}

}  // namespace
}  // namespace platform::http
