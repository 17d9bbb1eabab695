#include "platform/http/query_string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::http {
namespace {

struct QueryCase {
  std::string raw_query;
  std::string printed;  // the parsed values as QueryValuesText prints them
};

class ParseQueryTest : public testing::TestWithParam<QueryCase> {};

TEST_P(ParseQueryTest, ParsesAndPrints) {
  const QueryCase& c = GetParam();
  EXPECT_EQ(QueryValuesText(ParseQuery(c.raw_query)), c.printed) << "query: " << c.raw_query;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseQueryTest,
    testing::Values(QueryCase{"", "map[]"},
                    QueryCase{"from=AAA&to=BBB", "map[from:[AAA] to:[BBB]]"},
                    // Names come out in ascending byte order, values in order of appearance.
                    QueryCase{"to=B&from=A&from=C", "map[from:[A C] to:[B]]"},
                    // No "=" or an empty value both give one empty value.
                    QueryCase{"pretty", "map[pretty:[]]"}, QueryCase{"pretty=", "map[pretty:[]]"},
                    // Only the first "=" splits.
                    QueryCase{"a=b=c", "map[a:[b=c]]"},
                    // Empty pieces are dropped.
                    QueryCase{"&&a=1&&", "map[a:[1]]"},
                    // A piece holding ";" anywhere is dropped whole, not split.
                    QueryCase{"from=A;B&to=C", "map[to:[C]]"}, QueryCase{"a;=1", "map[]"},
                    // An escaped ";" is only a byte of the value.
                    QueryCase{"a=%3B", "map[a:[;]]"},
                    // "+" is a blank and %XX a byte, in names and values.
                    QueryCase{"from=a+b", "map[from:[a b]]"},
                    QueryCase{"x%20y=%41%2b", "map[x y:[A+]]"},
                    // A malformed escape in either part drops that piece only.
                    QueryCase{"from=%zz&to=B", "map[to:[B]]"}, QueryCase{"%g1=1&b=2", "map[b:[2]]"},
                    QueryCase{"a=%4", "map[]"}, QueryCase{"a=%", "map[]"},
                    // An empty name is a name like any other.
                    QueryCase{"=v", "map[:[v]]"},
                    // Bytes above 0x7F sort after ASCII letters.
                    QueryCase{"%C3%A9=1&z=2", "map[z:[2] \xC3\xA9:[1]]"}));

TEST(ParseQuery, KeepsEveryValueOfARepeatedName) {
  const QueryValues values = ParseQuery("from=A&from=&from=B");
  ASSERT_EQ(values.NameCount(), 1u);
  EXPECT_EQ(values.ValuesOf("from"), (std::vector<std::string>{"A", "", "B"}));
}

TEST(ParseQuery, DecodesNulAndHighBytes) {
  const QueryValues values = ParseQuery("s=%00%FF");
  ASSERT_TRUE(values.Has("s"));
  EXPECT_EQ(*values.First("s"), std::string("\0\xFF", 2));
}

TEST(ParseQuery, HandlesALongQuery) {
  std::string raw;
  for (int i = 0; i < 20000; ++i) raw += "k" + std::to_string(i % 100) + "=v&";
  const QueryValues values = ParseQuery(raw);
  EXPECT_EQ(values.NameCount(), 100u);
  EXPECT_EQ(values.ValuesOf("k7").size(), 200u);
}

}  // namespace
}  // namespace platform::http
