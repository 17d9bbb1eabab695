/*
 * Runs tables of inputs through the decoding, escaping, routing and target-splitting functions and
 * compares the exact bytes or the failure. Each table row is a plain struct that a parameterized
 * test reads with GetParam, so a new case needs only a new row. The routing test first decodes its
 * raw path with PathUnescape and hands both forms to RoutingPath, so it also depends on decoding
 * being right. Error texts are checked apart from the tables, which record only that a decode
 * fails.
 */
#include "platform/http/percent_encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace platform::http {
namespace {

// One input goes to both decoders; the two expected results differ only where the input holds a
// bare "+".
struct UnescapeCase {
  std::string text;
  std::optional<std::string> path;   // PathUnescape's result, or nullopt for a failure
  std::optional<std::string> query;  // QueryUnescape's result, or nullopt for a failure
};

class UnescapeTest : public testing::TestWithParam<UnescapeCase> {};

TEST_P(UnescapeTest, DecodesOnlyWellFormedEscapes) {
  const UnescapeCase& c = GetParam();
  const Result<std::string> path = PathUnescape(c.text);
  const Result<std::string> query = QueryUnescape(c.text);
  // These two checks end the test on a mismatch, so below a result is dereferenced only when it
  // holds a value.
  ASSERT_EQ(path.has_value(), c.path.has_value()) << c.text;
  ASSERT_EQ(query.has_value(), c.query.has_value()) << c.text;
  if (c.path) {
    EXPECT_EQ(*path, *c.path);
  }
  if (c.query) {
    EXPECT_EQ(*query, *c.query);
  }
}

// Decoding makes a single pass: in "%2525" the leading "%25" becomes "%" and the "25" after it is
// plain text, which gives "%25" and not "%". An escaped "%2B" yields "+" even in a query, since
// only a literal "+" turns into a blank. The NUL case builds its string by count because a literal
// would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnescapeTest,
    testing::Values(UnescapeCase{"", "", ""}, UnescapeCase{"plain", "plain", "plain"},
                    UnescapeCase{"a+b", "a+b", "a b"}, UnescapeCase{"%41%62", "Ab", "Ab"},
                    UnescapeCase{"%2f%2F", "//", "//"}, UnescapeCase{"%2B", "+", "+"},
                    UnescapeCase{"%2525", "%25", "%25"},
                    UnescapeCase{"ab%41cd+ef%42", "abAcd+efB", "abAcd efB"},
                    UnescapeCase{"%00", std::string(1, '\0'), std::string(1, '\0')},
                    UnescapeCase{"%", std::nullopt, std::nullopt},
                    UnescapeCase{"%4", std::nullopt, std::nullopt},
                    UnescapeCase{"%zz", std::nullopt, std::nullopt},
                    UnescapeCase{"ok%4g", std::nullopt, std::nullopt}));

// The quoted escape stops after three bytes, so "%zzzz" is named as "%zz"; at the end of the text
// it is shorter, as in "%4".
TEST(PathUnescape, NamesTheOffendingEscape) {
  const Result<std::string> bad = PathUnescape("/a/%zzzz");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid URL escape \"%zz\"");
  const Result<std::string> short_escape = PathUnescape("/a%4");
  ASSERT_FALSE(short_escape);
  EXPECT_EQ(short_escape.error().text(), "invalid URL escape \"%4\"");
}

TEST(Escape, SegmentEscapesSlashAndQuestionMarkButPathKeepsSlash) {
  EXPECT_EQ(EscapePathSegment("a b/c?d%e"), "a%20b%2Fc%3Fd%25e");
  EXPECT_EQ(EscapePathSegment("A-z.0_~$&+:=@"), "A-z.0_~$&+:=@");
  EXPECT_EQ(EscapePathSegment("x,y;z"), "x%2Cy%3Bz");
  // The explicit length 3 keeps the leading NUL, at which a plain literal conversion would stop
  // and give an empty string.
  EXPECT_EQ(EscapePathSegment(std::string("\0\xC3\xA9", 3)), "%00%C3%A9");
  EXPECT_EQ(EscapePath("/a b/c,d;e?f"), "/a%20b/c,d;e%3Ff");
}

struct RoutingCase {
  std::string raw;
  std::string expected;  // the path that route lookup matches
};

class RoutingPathTest : public testing::TestWithParam<RoutingCase> {};

TEST_P(RoutingPathTest, UsesTheRawPathOnlyWhenItIsNotCanonical) {
  const RoutingCase& c = GetParam();
  const Result<std::string> decoded = PathUnescape(c.raw);
  ASSERT_TRUE(decoded) << c.raw;
  // RoutingPath returns a view of one of its arguments, so `decoded` has to stay alive through
  // this comparison.
  EXPECT_EQ(RoutingPath(c.raw, *decoded), c.expected) << c.raw;
}

// The choice follows from encoding the decoded path again. "/a%20b" decodes to "/a b" and encodes
// back to the same text, so the decoded form is used. "/a%20b!" would come back as "/a%20b%21",
// which differs, so the raw form stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoutingPathTest,
    testing::Values(
        RoutingCase{"/gettrains", "/gettrains"},
        // A canonical escape routes on the decoded path.
        RoutingCase{"/a%20b", "/a b"}, RoutingCase{"/%C3%A9", "/\xC3\xA9"},
        RoutingCase{"/100%25", "/100%"},
        // An escaped slash, an escaped letter or lower-case hex keep the raw form.
        RoutingCase{"/a%2Fb", "/a%2Fb"}, RoutingCase{"/%67ettrains", "/%67ettrains"},
        RoutingCase{"/%c3%a9", "/%c3%a9"},
        // A character that the canonical form would escape, next to an escape, keeps it too.
        RoutingCase{"/a%20b!", "/a%20b!"}));

struct TargetCase {
  std::string target;
  std::string raw_path;
  std::string path;
  std::string raw_query;
};

class ParseTargetTest : public testing::TestWithParam<TargetCase> {};

TEST_P(ParseTargetTest, SplitsPathAndQuery) {
  const TargetCase& c = GetParam();
  const Result<Target> target = ParseTarget(c.target);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(target) << c.target << ": " << target.error().text();
  EXPECT_EQ(target->raw_path, c.raw_path);
  EXPECT_EQ(target->path, c.path);
  EXPECT_EQ(target->raw_query, c.raw_query);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTargetTest,
    testing::Values(TargetCase{"/", "/", "/", ""},
                    TargetCase{"/getnexttovrane?from=A&to=B", "/getnexttovrane", "/getnexttovrane",
                               "from=A&to=B"},
                    TargetCase{"/a%2Fb?x=%zz", "/a%2Fb", "/a/b", "x=%zz"},
                    TargetCase{"/p??q", "/p", "/p", "?q"}, TargetCase{"/p?", "/p", "/p", ""},
                    TargetCase{"//", "//", "//", ""}, TargetCase{"*", "*", "*", ""},
                    TargetCase{"http://example.com/x?y", "/x", "/x", "y"},
                    TargetCase{"HTTPS://example.com", "/", "/", ""},
                    TargetCase{"http://example.com?y=1", "/", "/", "y=1"}));

// The first three have no accepted form: empty, no leading slash, and a scheme other than http or
// https. The last three have the origin form but hold a malformed or cut-off escape.
TEST(ParseTarget, RefusesOtherFormsAndMalformedPaths) {
  for (const char* bad : {"", "example.com", "ftp://x/", "/%zz", "/a%2", "/%"}) {
    EXPECT_FALSE(ParseTarget(bad)) << bad;
  }
}

}  // namespace
}  // namespace platform::http
