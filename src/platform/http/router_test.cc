#include "platform/http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace platform::http {
namespace {

// A handler that says which route it belongs to; lookups never run it.
struct RouteTag {
  int id;
  Task<Status> operator()(RequestContext&) const { co_return Status{}; }
};

int IdOf(const Router::Match& match) {
  if (match.handler == nullptr) return 0;
  const RouteTag* tag = match.handler->target<RouteTag>();
  return tag != nullptr ? tag->id : -1;
}

std::string ParamsText(const Router::Match& match) {
  std::string out;
  for (const auto& [name, value] : match.params) {
    if (!out.empty()) out += ' ';
    out += name + "=" + value;
  }
  return out;
}

// The host's routes and the service's three, as the server registers them.
class RouterTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::vector<std::tuple<std::string, std::string, int>> routes = {
        {"GET", "/*", 1},
        {"GET", "/gettrains", 2},
        {"GET", "/getnexttovrane", 3},
        {"GET", "/_", 4},
        {"GET", "/_/*", 5},
        {"*", "/api/*", 6},
        {"GET", "/api/collections/{idOrName}", 7},
        {"GET", "/api/collections/{c}/records/{id}", 8},
        {"POST", "/api/collections/{c}/records", 9},
        {"GET", "/files/{name...}", 10},
        {"GET", "/b/{x}/end", 11},
        {"GET", "/b/lit/other", 12},
        {"PATCH", "/m/{id}", 13},
        {"PURGE", "/m/{id}", 13},
        {"DELETE", "/m/{id}", 13},
        {"GET", "/m/{id}", 13},
        {"GET", "/n/{a}/x", 14},
        {"POST", "/n/{b}/{c}", 15},
    };
    for (const auto& [method, pattern, id] : routes) {
      ASSERT_TRUE(router_.Add(method, pattern, RouteTag{id})) << method << " " << pattern;
    }
  }

  Router router_;
};

struct LookupCase {
  std::string method;
  std::string path;
  int route;           // 0: no handler
  std::string params;  // "name=value ..."
  std::string allow;
};

class RouterLookupTest : public RouterTest, public testing::WithParamInterface<LookupCase> {};

TEST_P(RouterLookupTest, FindsRoute) {
  const LookupCase& c = GetParam();
  const Router::Match match = router_.Lookup(c.method, c.path);
  EXPECT_EQ(IdOf(match), c.route) << c.method << " " << c.path;
  EXPECT_EQ(ParamsText(match), c.params) << c.method << " " << c.path;
  EXPECT_EQ(match.allow, c.allow) << c.method << " " << c.path;
}

INSTANTIATE_TEST_SUITE_P(
    Owners, RouterLookupTest,
    testing::Values(
        LookupCase{"GET", "/gettrains", 2, "", ""}, LookupCase{"GET", "/getnexttovrane", 3, "", ""},
        // Paths that only begin like a lookup route belong to the static route.
        LookupCase{"GET", "/gettrains/", 1, "*=gettrains/", ""},
        LookupCase{"GET", "/gettrainsx", 1, "*=gettrainsx", ""},
        LookupCase{"GET", "/", 1, "*=", ""}, LookupCase{"GET", "/api", 1, "*=api", ""},
        LookupCase{"GET", "/index.html", 1, "*=index.html", ""}, LookupCase{"GET", "/_", 4, "", ""},
        LookupCase{"GET", "/_/", 5, "*=", ""}, LookupCase{"GET", "/_/app.js", 5, "*=app.js", ""},
        LookupCase{"GET", "/_x", 1, "*=_x", ""},
        // Unmatched API paths fall to the API's own catch-all for every method.
        LookupCase{"DELETE", "/api/nothing", 6, "*=nothing", ""},
        LookupCase{"GET", "/api/collections/", 6, "*=collections/", ""},
        LookupCase{"GET", "/api/collections/trains", 7, "idOrName=trains", ""},
        LookupCase{"GET", "/api/collections/trains/records/abc", 8, "c=trains id=abc", ""},
        LookupCase{"POST", "/api/collections/trains/records", 9, "c=trains", ""},
        LookupCase{"PUT", "/api/collections/trains/records", 6, "*=collections/trains/records",
                   ""}));

INSTANTIATE_TEST_SUITE_P(
    Methods, RouterLookupTest,
    testing::Values(
        // A matched path without the method gives the first matched route's Allow list.
        LookupCase{"POST", "/gettrains", 0, "", "OPTIONS, GET"},
        LookupCase{"HEAD", "/getnexttovrane", 0, "", "OPTIONS, GET"},
        LookupCase{"OPTIONS", "/gettrains", 0, "", "OPTIONS, GET"},
        LookupCase{"HEAD", "/", 0, "", "OPTIONS, GET"},
        LookupCase{"get", "/gettrains", 0, "", "OPTIONS, GET"},
        // Known methods in their fixed order, then the others.
        LookupCase{"PUT", "/m/1", 0, "", "OPTIONS, DELETE, GET, PATCH, PURGE"},
        LookupCase{"PURGE", "/m/1", 13, "id=1", ""},
        // Backtracking goes on to a later route that has the method.
        LookupCase{"POST", "/n/1/x", 15, "b=1 c=x", ""},
        LookupCase{"PUT", "/n/1/x", 0, "", "OPTIONS, GET"}));

INSTANTIATE_TEST_SUITE_P(
    Backtracking, RouterLookupTest,
    testing::Values(LookupCase{"GET", "/b/lit/other", 12, "", ""},
                    // The literal branch is a dead end: back up and try the parameter there.
                    LookupCase{"GET", "/b/lit/end", 11, "x=lit", ""},
                    LookupCase{"GET", "/b/z/end", 11, "x=z", ""},
                    // Neither branch matches: the root's catch-all takes it.
                    LookupCase{"GET", "/b/lit/nope", 1, "*=b/lit/nope", ""},
                    // A parameter never matches an empty piece.
                    LookupCase{"GET", "/b//end", 1, "*=b//end", ""}));

INSTANTIATE_TEST_SUITE_P(
    Decoding, RouterLookupTest,
    testing::Values(
        // Captured values are decoded once: %XX only, "+" stays, bad escapes stay as captured.
        LookupCase{"GET", "/files/a%2Fb", 10, "name=a/b", ""},
        LookupCase{"GET", "/files/a+b%20c", 10, "name=a+b c", ""},
        LookupCase{"GET", "/files/%2525", 10, "name=%25", ""},
        LookupCase{"GET", "/files/bad%zz", 10, "name=bad%zz", ""},
        LookupCase{"GET", "/api/collections/a%2Fb", 7, "idOrName=a/b", ""},
        // A raw path with an escaped letter matches no literal route.
        LookupCase{"GET", "/%67ettrains", 1, "*=gettrains", ""}));

TEST(Router, RefusesBadPatternsWithoutChangingTheTable) {
  Router router;
  std::string many = "";
  for (int i = 0; i < 40; ++i) many += "/{p" + std::to_string(i) + "}";
  for (const std::string& pattern :
       {std::string(""), std::string("x"), std::string("/a/*/b"), std::string("/{}"),
        std::string("/{a}/{a}"), std::string("/a{b}"), std::string("/{a b}"),
        std::string("/{x...}/y"), std::string("/{...}"), many}) {
    EXPECT_FALSE(router.Add("GET", pattern, RouteTag{1})) << pattern;
  }
  EXPECT_FALSE(router.Add("", "/ok", RouteTag{1}));
  // The refused patterns left nothing behind: a deep path finds nothing and reads no further.
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "/v";
  const Router::Match match = router.Lookup("GET", deep);
  EXPECT_EQ(match.handler, nullptr);
  EXPECT_EQ(match.allow, "");
}

TEST(Router, ALaterRouteForTheSameMethodAndPatternReplacesTheEarlier) {
  Router router;
  ASSERT_TRUE(router.Add("GET", "/x/{id}", RouteTag{1}));
  ASSERT_TRUE(router.Add("GET", "/x/{id}", RouteTag{2}));
  EXPECT_EQ(IdOf(router.Lookup("GET", "/x/1")), 2);
  // The same shape under another name is another route; the first one added wins.
  ASSERT_TRUE(router.Add("GET", "/x/{other}", RouteTag{3}));
  EXPECT_EQ(ParamsText(router.Lookup("GET", "/x/1")), "id=1");
}

TEST(Router, EmptyRouterAndOddPathsFindNothing) {
  Router router;
  EXPECT_EQ(router.Lookup("GET", "/").handler, nullptr);
  ASSERT_TRUE(router.Add("GET", "/*", RouteTag{1}));
  EXPECT_EQ(router.Lookup("OPTIONS", "*").handler, nullptr);
  EXPECT_EQ(router.Lookup("OPTIONS", "*").allow, "");
  EXPECT_EQ(router.Lookup("GET", "").handler, nullptr);
}

TEST(Router, SurvivesHostilePaths) {
  Router router;
  ASSERT_TRUE(router.Add("GET", "/*", RouteTag{1}));
  ASSERT_TRUE(router.Add("GET", "/{a}/{b}/c", RouteTag{2}));
  std::string slashes(100000, '/');
  std::string pieces;
  for (int i = 0; i < 20000; ++i) pieces += "/x";
  const std::string nul("/a\0b/c", 6);
  for (const std::string& path :
       {slashes, pieces, nul, std::string("/%2e%2e/"), std::string("/../../etc/passwd")}) {
    const Router::Match match = router.Lookup("GET", path);
    EXPECT_EQ(IdOf(match), 1) << path.substr(0, 20);
  }
  EXPECT_EQ(ParamsText(router.Lookup("GET", "/%2e%2e/")), "*=../");
}

}  // namespace
}  // namespace platform::http
