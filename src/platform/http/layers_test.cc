/*
 * Checks the trailing-slash rule, the choice of the redirect scheme and identity loading by
 * calling each function directly, without a router or a chain of layers. The first two run through
 * tables of requests and expected results. The identity test uses a callback that records the
 * tokens it receives, so it can also prove that no call was made.
 */
#include "platform/http/layers.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

// The three spellings are passed separately and nothing is derived, so a case must keep them
// consistent itself: "/api/a%2F" goes with the decoded "/api/a/".
Request MakeRequest(std::string target, std::string raw_path, std::string path) {
  Request request;
  request.method = "GET";
  request.target = std::move(target);
  request.raw_path = std::move(raw_path);
  request.path = std::move(path);
  return request;
}

TEST(TrimApiTrailingSlashTest, OnlyApiPathsLoseTheirFinalSlash) {
  struct Case {
    Request before;
    std::string target, raw_path, path;
  };
  // In the "%2F" case the target and raw path lose three bytes but the decoded path one. With "//"
  // only one slash goes. "/api" and "/apix/" lack the full "/api/" prefix and stay unchanged.
  const std::vector<Case> cases = {
      {MakeRequest("/api/items/?a=1", "/api/items/", "/api/items/"), "/api/items?a=1", "/api/items",
       "/api/items"},
      {MakeRequest("/api/", "/api/", "/api/"), "/api", "/api", "/api"},
      {MakeRequest("/api/a%2F", "/api/a%2F", "/api/a/"), "/api/a", "/api/a", "/api/a"},
      {MakeRequest("/api/items//", "/api/items//", "/api/items//"), "/api/items/", "/api/items/",
       "/api/items/"},
      {MakeRequest("/gettrains/", "/gettrains/", "/gettrains/"), "/gettrains/", "/gettrains/",
       "/gettrains/"},
      {MakeRequest("/api", "/api", "/api"), "/api", "/api", "/api"},
      {MakeRequest("/apix/", "/apix/", "/apix/"), "/apix/", "/apix/", "/apix/"},
  };
  // Copies each case, because trimming edits the request in place and the table is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.before.target);
    TrimApiTrailingSlash(c.before);
    EXPECT_EQ(c.before.target, c.target);
    EXPECT_EQ(c.before.raw_path, c.raw_path);
    EXPECT_EQ(c.before.path, c.path);
  }
}

TEST(RequestSchemeTest, TlsThenForwardingHeadersInOrder) {
  struct Case {
    bool tls;
    std::vector<Headers::Field> headers;
    std::string scheme;
  };
  // Priority comes from the order of the checks, not of the fields: "wss" wins although
  // X-Url-Scheme was added first. "1http" fails for its leading digit and "https, http" for its
  // comma and blank.
  const std::vector<Case> cases = {
      {false, {}, "http"},
      {true, {{"X-Forwarded-Proto", "http"}}, "https"},
      {false, {{"X-Url-Scheme", "ftp"}, {"X-Forwarded-Protocol", "wss"}}, "wss"},
      {false, {{"X-Forwarded-Ssl", "on"}, {"X-Url-Scheme", "http"}}, "https"},
      {false, {{"X-Forwarded-Ssl", "off"}, {"X-Url-Scheme", "gopher"}}, "gopher"},
      // A value that is no scheme counts as no header: it never reaches a Location.
      {false,
       {{"X-Forwarded-Proto", "https://evil.example/#"}, {"X-Url-Scheme", "https"}},
       "https"},
      {false, {{"X-Forwarded-Proto", "https, http"}}, "http"},
      {false, {{"X-Forwarded-Protocol", "1http"}, {"X-Forwarded-Ssl", "on"}}, "https"},
  };
  for (const Case& c : cases) {
    Request request;
    request.tls = c.tls;
    for (const auto& [name, value] : c.headers) request.headers.Add(name, value);
    EXPECT_EQ(RequestScheme(request), c.scheme);
  }
}

TEST(LoadIdentityTest, TokenIsTheHeaderLessBearer) {
  std::vector<std::string> seen;
  auto identify = [&seen](std::string_view token) {
    // Stores a copy, since the token is a view into a request that is gone after each pass of the
    // loop.
    seen.emplace_back(token);
    return token == "good" ? AuthKind::kUser : AuthKind::kGuest;
  };
  for (const char* value : {"Bearer good", "good", "Bearer bad"}) {
    Request request;
    request.headers.Add("Authorization", value);
    RequestContext ctx(std::move(request));
    LoadIdentity(ctx, identify);
    EXPECT_EQ(ctx.auth(),
              std::string_view(value).ends_with("good") ? AuthKind::kUser : AuthKind::kGuest);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"good", "good", "bad"}));

  RequestContext without{Request{}};
  LoadIdentity(without, identify);
  EXPECT_EQ(seen.size(), 3u);  // no header: nothing tried
  EXPECT_EQ(without.auth(), AuthKind::kGuest);
}

}  // namespace
}  // namespace platform::http
