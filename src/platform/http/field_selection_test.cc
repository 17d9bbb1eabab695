#include "platform/http/field_selection.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "platform/http/json_answer.h"

namespace platform::http {
namespace {

namespace json = boost::json;

struct SelectCase {
  std::string fields;
  std::string input;
  std::string output;  // compact JSON of the selection
};

class SelectFieldsTest : public testing::TestWithParam<SelectCase> {};

TEST_P(SelectFieldsTest, Selects) {
  const SelectCase& c = GetParam();
  const Result<json::value> selected = SelectFields(json::parse(c.input), c.fields);
  ASSERT_TRUE(selected) << c.fields << ": " << selected.error().text();
  EXPECT_EQ(WriteJson(*selected, false), c.output) << "fields: " << c.fields;
}

constexpr const char* kRecord = R"({"ts":"now","b":{"y":2,"x":1},"a":[{"q":1,"p":2},3]})";

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectFieldsTest,
    testing::Values(
        SelectCase{"ts", R"({"ts":"now"})", R"({"ts":"now"})"},
        SelectCase{"x", R"({"ts":"now"})", R"({})"},
        // Kept members come out in key order, at every depth.
        SelectCase{"ts,b", kRecord, R"({"b":{"x":1,"y":2},"ts":"now"})"},
        SelectCase{" b.x , ts ", kRecord, R"({"b":{"x":1},"ts":"now"})"},
        SelectCase{"*", kRecord, R"({"a":[{"p":2,"q":1},3],"b":{"x":1,"y":2},"ts":"now"})"},
        SelectCase{"b.*", kRecord, R"({"b":{"x":1,"y":2}})"},
        // A path reaches into the objects of an array on the way; other elements stay.
        SelectCase{"a.p", kRecord, R"({"a":[{"p":2},3]})"},
        // "*" keeps the other members whole while a named one is selected further.
        SelectCase{"*,b.y", kRecord, R"({"a":[{"p":2,"q":1},3],"b":{"y":2},"ts":"now"})"},
        // An entry naming a member whole wins over a deeper one.
        SelectCase{"b,b.x", kRecord, R"({"b":{"x":1,"y":2}})"},
        // A path past a value that is no object keeps the value.
        SelectCase{"ts.deep", kRecord, R"({"ts":"now"})"},
        // A top-level array: every object in it is selected.
        SelectCase{"id", R"([{"id":1,"n":2},{"n":3},"s"])", R"([{"id":1},{},"s"])"},
        // A list without any entry changes nothing.
        SelectCase{" , ", R"({"z":1,"a":2})", R"({"z":1,"a":2})"},
        // The excerpt modifier counts whole characters and may add an ellipsis.
        SelectCase{"t:excerpt(3)", R"({"t":"abcdef"})", R"({"t":"abc"})"},
        SelectCase{"t:excerpt(3,true)", R"({"t":"abcdef"})", R"({"t":"abc..."})"},
        SelectCase{"t:excerpt( 3 , false ),u", R"({"t":"abcdef","u":1})", R"({"t":"abc","u":1})"},
        SelectCase{"t:excerpt(3,true)", R"({"t":"abc"})", R"({"t":"abc"})"},
        SelectCase{"t:excerpt(2)", "{\"t\":\"\xC3\xA9\xC3\xA9\xC3\xA9\"}",
                   "{\"t\":\"\xC3\xA9\xC3\xA9\"}"},
        SelectCase{"t:excerpt(0,1)", R"({"t":"abc"})", R"({"t":"..."})"},
        // Parentheses in a name are no modifier: the name just selects nothing.
        SelectCase{"ts,a(b", kRecord, R"({"ts":"now"})"},
        SelectCase{"x),ts", kRecord, R"({"ts":"now"})"},
        // On a value that is no text the modifier does nothing.
        SelectCase{"n:excerpt(1)", R"({"n":12345})", R"({"n":12345})"}));

TEST(SelectFields, RefusesUnreadableModifiers) {
  const json::value value = json::parse(R"({"t":"abc"})");
  for (const char* fields :
       {"t:", "t:nope", "t:excerpt", "t:excerpt()", "t:excerpt(x)", "t:excerpt(-1)",
        "t:excerpt(3,maybe)", "t:excerpt(1,2,3)", "t:excerpt(3", "t:excerpt(3,true", "t:excerpt3)",
        "t:excerpt)(", "t:excerpt(3)x", "t:excerpt((3))",
        "ts,t:excerpt(99999999999999999999999)"}) {
    const Result<json::value> selected = SelectFields(value, fields);
    EXPECT_FALSE(selected) << fields;
  }
}

// Outside input: a path as deep as the request may be long is read and let go of whole.
TEST(SelectFields, TakesAPathOfAMillionLevels) {
  const json::value value = json::parse(R"({"a":{"b":1},"c":2})");
  const Result<json::value> selected = SelectFields(value, "a" + std::string(1'000'000, '.'));
  ASSERT_TRUE(selected);
  EXPECT_EQ(WriteJson(*selected, false), R"({"a":{}})");
}

}  // namespace
}  // namespace platform::http
