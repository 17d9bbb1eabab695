/*
 * Tests the placeholder parsing and binding of BuildStatement, the identifier check with its
 * quoting, and the random ids of NewRecordId. The cases are tables run in a loop, with the input
 * streamed into most failure messages to show which one broke.
 */
#include "platform/store/query_builder.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/store/record_id.h"

namespace platform::store {
namespace {

TEST(BuildStatement, TurnsPlaceholdersIntoBoundPositionalParameters) {
  struct Case {
    std::string sql;
    Params params;
    std::string want_sql;
    std::vector<Value> want_args;
  };
  // Arguments follow the order of the text, not that of the parameters: y_2 is supplied first in
  // the second case but bound second.
  const std::vector<Case> cases = {
      {"SELECT * FROM trains WHERE hash = {:hash} and ts >= {:ts}",
       {{"hash", std::string("AB")}, {"ts", std::int64_t{100}}},
       "SELECT * FROM trains WHERE hash = ?1 and ts >= ?2",
       {std::string("AB"), std::int64_t{100}}},
      // One name used twice shares one parameter.
      {"SELECT 1 WHERE a = {:x} OR b = {:x} OR c = {:y_2}",
       {{"y_2", 2.5}, {"x", nullptr}},
       "SELECT 1 WHERE a = ?1 OR b = ?1 OR c = ?2",
       {nullptr, 2.5}},
      // Values no placeholder names are ignored; the later of two values wins.
      {"SELECT {:a}",
       {{"a", std::int64_t{1}}, {"unused", 3.0}, {"a", std::int64_t{2}}},
       "SELECT ?1",
       {std::int64_t{2}}},
      {"SELECT 1", {}, "SELECT 1", {}},
  };
  for (const Case& c : cases) {
    auto built = BuildStatement(c.sql, c.params);
    // An ASSERT, because the lines below dereference the result and must not run on a failed one.
    ASSERT_TRUE(built) << c.sql << ": " << built.error().text();
    EXPECT_EQ(built->sql, c.want_sql);
    EXPECT_EQ(built->args, c.want_args) << c.sql;
  }
}

TEST(BuildStatement, NeverSplicesValuesIntoTheText) {
  // Spliced into a quoted literal, this value would close it and start a new statement. It has to
  // arrive as one argument, byte for byte.
  const std::string hostile = "x' OR '1'='1'; DROP TABLE trains; --";
  auto built = BuildStatement("SELECT * FROM trains WHERE hash = {:hash}", {{"hash", hostile}});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->sql, "SELECT * FROM trains WHERE hash = ?1");
  ASSERT_EQ(built->args.size(), 1u);
  EXPECT_EQ(std::get<std::string>(built->args[0]), hostile);
}

TEST(BuildStatement, RejectsMalformedPlaceholdersAndMissingNames) {
  // In turn: no name, a space, the end of the text, a hyphen and a quote where the closing brace
  // belongs. Values for "a" and "abc" are supplied, so a missing parameter cannot be what makes
  // those cases fail.
  for (const std::string sql :
       {"SELECT {:}", "SELECT {:a b}", "SELECT {:abc", "SELECT {:a-b}", "SELECT {:a'}"}) {
    auto built = BuildStatement(sql, {{"a", std::int64_t{1}}, {"abc", std::int64_t{1}}});
    EXPECT_FALSE(built) << sql;
  }
  // The first name resolves, so it is the second lookup that fails.
  auto missing = BuildStatement("SELECT {:present}, {:absent}", {{"present", std::int64_t{1}}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("absent"), std::string::npos);
}

TEST(Identifier, AcceptsOnlyLettersDigitsAndUnderscores) {
  for (std::string_view good : {"trains", "_collections", "A1_b", "x"}) {
    EXPECT_TRUE(IsIdentifier(good)) << good;
    EXPECT_EQ(QuoteIdentifier(good).value(), "\"" + std::string(good) + "\"");
  }
  // "1abc" holds only permitted characters and fails on its first one alone; the escaped bytes are
  // one UTF-8 letter, rejected byte by byte.
  for (std::string_view bad : {"", "1abc", "a b", "a\"b", "a;DROP", "tr\xc3\xa4in", "a-b", "a.b"}) {
    EXPECT_FALSE(IsIdentifier(bad)) << bad;
    EXPECT_FALSE(QuoteIdentifier(bad)) << bad;
  }
}

TEST(RecordId, FifteenCharactersOfTheAlphabetAndNoRepeats) {
  std::set<std::string> seen;
  std::set<char> used;
  // With 36 characters in 15 places there are about 2.2e23 ids, so a repeat among 2000 points to a
  // broken generator rather than to chance.
  for (int i = 0; i < 2000; ++i) {
    auto id = NewRecordId();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 15u);
    for (char c : *id) {
      ASSERT_NE(kRecordIdAlphabet.find(c), std::string_view::npos) << *id;
      used.insert(c);
    }
    EXPECT_TRUE(seen.insert(*id).second) << *id;
  }
  // 30000 draws reach every character of the alphabet, the last ones included.
  EXPECT_EQ(used.size(), kRecordIdAlphabet.size());
}

}  // namespace
}  // namespace platform::store
