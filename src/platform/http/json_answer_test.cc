/*
 * Checks the JSON writer through three tables of cases: string escaping, whole documents in
 * compact and pretty form, and the formatting of doubles. Strings go straight to the escaper and
 * documents are parsed from text first, while doubles are wrapped in a JSON value directly.
 * Expected texts are compared byte for byte, so any change in spacing, member order or number
 * format fails a case.
 */
#include "platform/http/json_answer.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <limits>
#include <string>

namespace platform::http {
namespace {

namespace json = boost::json;

struct StringCase {
  std::string text;
  std::string escaped;
};

class EscapeJsonStringTest : public testing::TestWithParam<StringCase> {};

TEST_P(EscapeJsonStringTest, Escapes) {
  EXPECT_EQ(EscapeJsonString(GetParam().text), GetParam().escaped);
}

// The control-character case passes its length, 3, because the text begins with a NUL, at which a
// plain C string would end. Raw literals show backslashes just as the output has them; the valid
// UTF-8 case needs an ordinary literal, since \x is not interpreted in a raw one. In the
// JavaScript case the "z" ends the hex escape before it, which a hex digit would extend.
INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeJsonStringTest,
    testing::Values(StringCase{"", R"("")"}, StringCase{"plain", R"("plain")"},
                    StringCase{"a\"b\\c", R"("a\"b\\c")"},
                    StringCase{"\n\r\t\b\f", R"("\n\r\t\b\f")"},
                    StringCase{std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
                    // HTML-significant characters never appear as themselves.
                    StringCase{"<script>&</script>",
                               R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
                    // U+2028 and U+2029 end lines in JavaScript.
                    StringCase{"a\xE2\x80\xA8z\xE2\x80\xA9", R"("a\u2028z\u2029")"},
                    // Valid UTF-8 passes through, also in four bytes.
                    StringCase{"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x9A\x86",
                               "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x9A\x86\""},
                    // Each byte outside valid UTF-8 becomes U+FFFD: a lone continuation byte, a cut
                    // sequence, an overlong form, a surrogate, a value past U+10FFFF.
                    StringCase{"\x80", R"("\ufffd")"}, StringCase{"a\xC3", R"("a\ufffd")"},
                    StringCase{"\xC0\xAF", R"("\ufffd\ufffd")"},
                    StringCase{"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
                    StringCase{"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"}));

struct DocumentCase {
  std::string json;  // parsed with Boost.JSON, which keeps member order
  std::string compact;
  std::string pretty;
};

class WriteJsonTest : public testing::TestWithParam<DocumentCase> {};

TEST_P(WriteJsonTest, WritesCompactAndPretty) {
  // One parsed value serves both forms, so they can differ only through the `pretty` flag.
  const json::value value = json::parse(GetParam().json);
  EXPECT_EQ(WriteJson(value, false), GetParam().compact);
  EXPECT_EQ(WriteJson(value, true), GetParam().pretty);
}

// The last case holds the smallest int64 and the largest uint64. The second does not fit in an
// int64, so it is parsed as unsigned and reaches a different branch of the writer; passing either
// through a double would lose digits. Its key shows that member names are escaped like string
// values.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteJsonTest,
    testing::Values(
        DocumentCase{R"({"ts":"2024-03-05 09:07:02 +0000 UTC"})",
                     R"({"ts":"2024-03-05 09:07:02 +0000 UTC"})",
                     "{\n  \"ts\": \"2024-03-05 09:07:02 +0000 UTC\"\n}"},
        // Members keep their order; nothing is sorted without a field selection.
        DocumentCase{
            R"({"z":1,"a":[true,null,{}],"m":[]})", R"({"z":1,"a":[true,null,{}],"m":[]})",
            "{\n  \"z\": 1,\n  \"a\": [\n    true,\n    null,\n    {}\n  ],\n  \"m\": []\n}"},
        DocumentCase{
            R"({"code":405,"message":"Method Not Allowed.","data":{}})",
            R"({"code":405,"message":"Method Not Allowed.","data":{}})",
            "{\n  \"code\": 405,\n  \"message\": \"Method Not Allowed.\",\n  \"data\": {}\n}"},
        DocumentCase{R"([])", "[]", "[]"}, DocumentCase{R"("<")", R"("\u003c")", R"("\u003c")"},
        DocumentCase{
            R"({"k<":-9223372036854775808,"u":18446744073709551615})",
            R"({"k\u003c":-9223372036854775808,"u":18446744073709551615})",
            "{\n  \"k\\u003c\": -9223372036854775808,\n  \"u\": 18446744073709551615\n}"}));

struct DoubleCase {
  double value;
  std::string text;
};

class WriteDoubleTest : public testing::TestWithParam<DoubleCase> {};

TEST_P(WriteDoubleTest, WritesShortestForm) {
  // Built without parsing, because JSON text has no NaN or infinity, and "1" would be parsed as an
  // integer and miss the double branch.
  EXPECT_EQ(WriteJson(json::value(GetParam().value), false), GetParam().text);
}

// The pairs 1e20 and 1e21, and 0.000001 and 1e-7, sit on either side of the switch to an exponent.
// 1.5e-10 checks that a two-digit exponent keeps its zero, unlike 1e-07.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteDoubleTest,
    testing::Values(DoubleCase{0.0, "0"}, DoubleCase{1.0, "1"}, DoubleCase{-2.5, "-2.5"},
                    DoubleCase{0.1, "0.1"}, DoubleCase{1e20, "100000000000000000000"},
                    DoubleCase{1e21, "1e+21"}, DoubleCase{0.000001, "0.000001"},
                    DoubleCase{1e-7, "1e-7"}, DoubleCase{1.5e-10, "1.5e-10"},
                    DoubleCase{1.7976931348623157e308, "1.7976931348623157e+308"},
                    DoubleCase{std::numeric_limits<double>::quiet_NaN(), "null"},
                    DoubleCase{std::numeric_limits<double>::infinity(), "null"}));

}  // namespace
}  // namespace platform::http
