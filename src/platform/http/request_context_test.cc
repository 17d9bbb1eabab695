/*
 * Exercises a request context from the outside: a helper builds one from a query string, the test
 * reads values or starts an answer, and the response's status, headers and joined body are
 * compared. No server or route lookup takes part; path values are set by hand. The answer tests
 * also cover what must not happen: a second answer changing the first, and a failed Json call
 * leaving anything behind.
 */
#include "platform/http/request_context.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

namespace platform::http {
namespace {

namespace json = boost::json;

// Builds the split request fields directly, without ParseTarget. The raw and decoded paths can be
// equal because this path holds no escapes.
RequestContext ContextWithQuery(std::string raw_query) {
  Request request;
  request.method = "GET";
  request.raw_path = request.path = "/getnexttovrane";
  // Reads raw_query, so it has to come before the line that moves it away.
  request.target = request.raw_path + (raw_query.empty() ? "" : "?" + raw_query);
  request.raw_query = std::move(raw_query);
  return RequestContext(std::move(request));
}

// Joins the pieces so that tests compare bytes and do not depend on how the body is divided. It
// expects each piece to hold a string, which is what Text and Json store.
std::string BodyOf(const Response& response) {
  std::string out;
  for (const BodyPiece& piece : response.body) out += std::get<std::string>(piece);
  return out;
}

struct QueryValueCase {
  std::string raw_query;
  std::string from;  // what the query value `from` reads
};

class QueryValueTest : public testing::TestWithParam<QueryValueCase> {};

TEST_P(QueryValueTest, ReadsTheFirstValue) {
  RequestContext ctx = ContextWithQuery(GetParam().raw_query);
  EXPECT_EQ(ctx.QueryValue("from"), GetParam().from) << GetParam().raw_query;
}

// An absent name, an empty value and a dropped piece all read as "". "from=A;B" and "from=%zz"
// lose the whole piece, so nothing of the value remains. Names are case-sensitive: in the last
// case "FROM" is skipped and "%41" decodes to "A".
INSTANTIATE_TEST_SUITE_P(Cases, QueryValueTest,
                         testing::Values(QueryValueCase{"from=A&from=B", "A"},
                                         QueryValueCase{"from=", ""}, QueryValueCase{"to=B", ""},
                                         QueryValueCase{"", ""}, QueryValueCase{"from=A;B", ""},
                                         QueryValueCase{"from=%zz", ""},
                                         QueryValueCase{"from=a+b", "a b"},
                                         QueryValueCase{"FROM=X&from=%41", "A"}));

TEST(RequestContext, PrintsAndTestsQueryNames) {
  RequestContext ctx = ContextWithQuery("to=BBB&from=AAA&pretty");
  // "pretty" has no "=", so it prints with an empty value, and the names appear sorted rather than
  // in query order.
  EXPECT_EQ(ctx.QueryValuesText(), "map[from:[AAA] pretty:[] to:[BBB]]");
  EXPECT_TRUE(ctx.HasQueryName("pretty"));
  EXPECT_FALSE(ctx.HasQueryName("fields"));
  EXPECT_EQ(ContextWithQuery("").QueryValuesText(), "map[]");
}

// The body looks like JSON on purpose of the check: Text neither adds a line break nor changes the
// Content-Type to match the content.
TEST(RequestContext, TextAnswerCarriesExactlyTheBytes) {
  RequestContext ctx = ContextWithQuery("");
  ASSERT_TRUE(ctx.Text(200, "{\"sta\":\"10:00\"}"));
  EXPECT_EQ(ctx.response().status, 200);
  EXPECT_EQ(ctx.response().headers.Get("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(BodyOf(ctx.response()), "{\"sta\":\"10:00\"}");
  EXPECT_TRUE(ctx.response().started);
  // A second answer is refused and leaves the first alone.
  EXPECT_FALSE(ctx.Text(500, "other"));
  // Both answer forms test the same flag, so Json is refused after Text too.
  EXPECT_FALSE(ctx.Json(500, json::value(nullptr)));
  EXPECT_EQ(ctx.response().status, 200);
  EXPECT_EQ(BodyOf(ctx.response()), "{\"sta\":\"10:00\"}");
}

TEST(RequestContext, EmptyTextStillSendsStatusAndHeader) {
  RequestContext ctx = ContextWithQuery("");
  ASSERT_TRUE(ctx.Text(202, ""));
  EXPECT_EQ(ctx.response().status, 202);
  // The header was set as "Content-Type", so this also shows that the lookup ignores case.
  EXPECT_EQ(ctx.response().headers.Get("content-type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(BodyOf(ctx.response()), "");
  EXPECT_TRUE(ctx.response().started);
}

TEST(RequestContext, AnswerFormsKeepAContentTypeAlreadySet) {
  RequestContext text = ContextWithQuery("");
  // Set in lower case, the header must still be found under "Content-Type"; otherwise Text would
  // put its own type in place of this one.
  text.response().headers.Set("content-type", "text/html");
  ASSERT_TRUE(text.Text(200, "<p>"));
  EXPECT_EQ(text.response().headers.Get("Content-Type"), "text/html");
  RequestContext json_ctx = ContextWithQuery("");
  json_ctx.response().headers.Set("Content-Type", "application/problem+json");
  ASSERT_TRUE(json_ctx.Json(400, json::parse("{}")));
  EXPECT_EQ(json_ctx.response().headers.Get("Content-Type"), "application/problem+json");
}

// The value is the same for every row, so the body depends only on the query and the status.
struct JsonCase {
  std::string raw_query;
  int status;
  std::string body;
};

class JsonAnswerTest : public testing::TestWithParam<JsonCase> {};

TEST_P(JsonAnswerTest, WritesTheJsonForm) {
  const JsonCase& c = GetParam();
  RequestContext ctx = ContextWithQuery(c.raw_query);
  // "ts" comes before "code" here, which lets the cases tell the value's own member order from the
  // sorted order of a selection. The "<" shows the escaping.
  const json::value value = json::parse(R"({"ts":"a<b","code":1})");
  ASSERT_TRUE(ctx.Json(c.status, value)) << c.raw_query;
  EXPECT_EQ(ctx.response().status, c.status);
  EXPECT_EQ(ctx.response().headers.Get("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(BodyOf(ctx.response()), c.body) << c.raw_query;
}

// Statuses 199 and 300 lie just outside the range in which `fields` applies, so both give the full
// value. With "fields=x" no member matches and an empty object is left, which stays "{}" even when
// indented. "fields=&fields=x" reads the first value, which is empty, so no selection is made.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonAnswerTest,
    testing::Values(JsonCase{"", 202, "{\"ts\":\"a\\u003cb\",\"code\":1}\n"},
                    JsonCase{"pretty", 202, "{\n  \"ts\": \"a\\u003cb\",\n  \"code\": 1\n}\n"},
                    JsonCase{"pretty=0", 202, "{\n  \"ts\": \"a\\u003cb\",\n  \"code\": 1\n}\n"},
                    // A field selection sorts the kept members and applies only to 2xx answers.
                    JsonCase{"fields=ts,code", 202, "{\"code\":1,\"ts\":\"a\\u003cb\"}\n"},
                    JsonCase{"fields=x", 202, "{}\n"}, JsonCase{"fields=x&pretty", 200, "{}\n"},
                    JsonCase{"fields=ts&pretty", 202, "{\n  \"ts\": \"a\\u003cb\"\n}\n"},
                    JsonCase{"fields=x", 400, "{\"ts\":\"a\\u003cb\",\"code\":1}\n"},
                    JsonCase{"fields=x", 199, "{\"ts\":\"a\\u003cb\",\"code\":1}\n"},
                    JsonCase{"fields=x", 300, "{\"ts\":\"a\\u003cb\",\"code\":1}\n"},
                    // An empty first value selects nothing out.
                    JsonCase{"fields=&fields=x", 202, "{\"ts\":\"a\\u003cb\",\"code\":1}\n"},
                    JsonCase{"fields=ts:excerpt(1,true)", 202, "{\"ts\":\"a...\"}\n"},
                    // A bad modifier on an error answer does not matter: no selection is made.
                    JsonCase{"fields=ts:bad", 404, "{\"ts\":\"a\\u003cb\",\"code\":1}\n"}));

// The selection fails before StartAnswer runs, so flag, body and headers are untouched. The second
// call succeeds with the same unreadable modifier still in the query because status 400 skips the
// selection.
TEST(RequestContext, UnreadableFieldsModifierFailsBeforeAnythingIsWritten) {
  RequestContext ctx = ContextWithQuery("fields=ts:excerpt(nope)");
  const Status status = ctx.Json(202, json::parse(R"({"ts":"x"})"));
  ASSERT_FALSE(status);
  EXPECT_FALSE(ctx.response().started);
  EXPECT_TRUE(ctx.response().body.empty());
  EXPECT_FALSE(ctx.response().headers.Has("Content-Type"));
  // The front door can still answer.
  EXPECT_TRUE(ctx.Json(400, json::parse(R"({"code":400})")));
}

// The slash in "a/b" comes back as stored, since PathValue does no decoding or splitting of its
// own. An unknown name reads as "", not as a failure.
TEST(RequestContext, PathValuesReadByName) {
  RequestContext ctx = ContextWithQuery("");
  ctx.SetPathValues({{"c", "trains"}, {"id", "a/b"}});
  EXPECT_EQ(ctx.PathValue("id"), "a/b");
  EXPECT_EQ(ctx.PathValue("c"), "trains");
  EXPECT_EQ(ctx.PathValue("nope"), "");
}

}  // namespace
}  // namespace platform::http
