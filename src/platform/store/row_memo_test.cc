#include "platform/store/row_memo.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::store {
namespace {

Row RowOf(std::string body) { return Row{{"body"}, {Value(std::move(body))}}; }

std::string Found(RowMemo& memo, std::string_view sql, const Params& params) {
  const std::optional<Row>* known = memo.Find(sql, params);
  if (known == nullptr) return "unknown";
  if (!*known) return "no row";
  return std::get<std::string>((*known)->values.at(0));
}

// A remembered row is found only for the same text and the same parameters, names, types and
// values alike.
TEST(RowMemoTest, KeysAreTheTextAndEveryParameter) {
  RowMemo memo;
  memo.Begin(1);
  const std::string sql = "SELECT * FROM t WHERE a = {:a}";
  memo.Keep(sql, {{"a", std::int64_t{1}}}, RowOf("int"));
  memo.Keep(sql, {{"a", "1"}}, RowOf("text"));
  memo.Keep(sql, {{"a", 1.0}}, std::nullopt);
  memo.Keep(sql, {{"a", "1"}, {"b", nullptr}}, RowOf("two"));
  memo.Keep(sql, {{"a", std::int64_t{12}}, {"x", "0123456789abcdefn"}}, RowOf("int, text"));

  EXPECT_EQ(Found(memo, sql, {{"a", std::int64_t{1}}}), "int");
  EXPECT_EQ(Found(memo, sql, {{"a", "1"}}), "text");
  EXPECT_EQ(Found(memo, sql, {{"a", 1.0}}), "no row");
  EXPECT_EQ(Found(memo, sql, {{"a", "1"}, {"b", nullptr}}), "two");
  EXPECT_EQ(Found(memo, sql, {{"a", std::int64_t{12}}, {"x", "0123456789abcdefn"}}), "int, text");
  const struct {
    std::string sql;
    Params params;
  } unknown[] = {
      {sql, {{"a", std::int64_t{2}}}},
      {sql, {{"b", std::int64_t{1}}}},
      {sql, {{"a", "1"}, {"b", ""}}},
      {sql, {{"a", "1"}, {"b", std::int64_t{0}}}},
      {sql, {{"a", -1.0}}},
      {sql + " ", {{"a", std::int64_t{1}}}},
      // A value that holds the next name does not pass for two parameters.
      {sql, {{"a", "11:b"}}},
      // Nor do an integer's digits and the next name's length.
      {sql, {{"a", std::int64_t{1}}, {"xs17:0123456789abcdef", nullptr}}},
      {sql, {}},
  };
  for (const auto& u : unknown) EXPECT_EQ(Found(memo, u.sql, u.params), "unknown") << u.sql;

  memo.Begin(1);  // the same state: kept
  EXPECT_EQ(Found(memo, sql, {{"a", "1"}}), "text");
  memo.Begin(2);  // another state: forgotten
  EXPECT_EQ(Found(memo, sql, {{"a", "1"}}), "unknown");
  EXPECT_EQ(memo.size(), 0u);
}

// The memo holds at most its size in rows: beyond it, it starts over; a row larger than all of
// it is never kept.
TEST(RowMemoTest, StartsOverWhenFull) {
  RowMemo memo;
  memo.Begin(1);
  const std::string body(RowMemo::kMaxBytes / 4, 'x');
  for (int i = 0; i < 3; ++i) {
    memo.Keep("q", {{"i", std::int64_t{i}}}, RowOf(body));
    EXPECT_EQ(Found(memo, "q", {{"i", std::int64_t{i}}}), body);  // it answers: it pays
  }
  EXPECT_EQ(memo.size(), 3u);
  memo.Keep("q", {{"i", std::int64_t{3}}}, RowOf(body));
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_EQ(Found(memo, "q", {{"i", std::int64_t{3}}}), body);
  EXPECT_EQ(Found(memo, "q", {{"i", std::int64_t{0}}}), "unknown");

  memo.Keep("q", {{"i", std::int64_t{9}}}, RowOf(std::string(RowMemo::kMaxBytes, 'y')));
  EXPECT_EQ(Found(memo, "q", {{"i", std::int64_t{9}}}), "unknown");
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_FALSE(memo.resting());
}

// Walked over more keys than it holds, each asked for once, the memo stops copying rows for a
// while, then tries again.
TEST(RowMemoTest, RestsWhenItAnswersLessThanItKeeps) {
  RowMemo memo;
  memo.Begin(1);
  const std::string body(RowMemo::kMaxBytes / 4, 'x');
  std::int64_t key = 0;
  auto keep_next = [&] { memo.Keep("q", {{"i", key++}}, RowOf(body)); };
  for (int i = 0; i < 3; ++i) keep_next();
  EXPECT_EQ(Found(memo, "q", {{"i", std::int64_t{0}}}), body);  // one answer for three rows
  keep_next();                                                  // full: it starts over, and rests
  EXPECT_TRUE(memo.resting());
  EXPECT_EQ(memo.size(), 0u);
  for (std::size_t i = 0; i < 3 * RowMemo::kRestPerRow; ++i) keep_next();
  EXPECT_EQ(memo.size(), 0u);
  EXPECT_FALSE(memo.resting());
  keep_next();
  EXPECT_EQ(memo.size(), 1u);
}

// Memos that share a budget keep rows only while it has room; what a memo forgets, by starting
// over in a new database state or by going away, is room again for the others.
TEST(RowMemoTest, SharesItsBudget) {
  const std::string body(1000, 'x');
  auto one_row = [&] {
    RowMemo probe;
    probe.Begin(1);
    MemoBudget measure(RowMemo::kMaxBytes);
    probe.UseBudget(&measure);
    probe.Keep("q", {{"i", std::int64_t{0}}}, RowOf(body));
    return measure.used();
  }();
  ASSERT_GT(one_row, body.size());
  MemoBudget budget(3 * one_row);
  RowMemo first;
  first.UseBudget(&budget);
  first.Begin(1);
  {
    RowMemo second;
    second.UseBudget(&budget);
    second.Begin(1);
    first.Keep("q", {{"i", std::int64_t{0}}}, RowOf(body));
    first.Keep("q", {{"i", std::int64_t{1}}}, RowOf(body));
    second.Keep("q", {{"i", std::int64_t{2}}}, RowOf(body));
    second.Keep("q", {{"i", std::int64_t{3}}}, RowOf(body));  // no room left
    EXPECT_EQ(Found(second, "q", {{"i", std::int64_t{2}}}), body);
    EXPECT_EQ(Found(second, "q", {{"i", std::int64_t{3}}}), "unknown");
    EXPECT_EQ(budget.used(), 3 * one_row);

    first.Begin(2);  // another database state: its two rows are given back
    EXPECT_EQ(budget.used(), one_row);
    second.Keep("q", {{"i", std::int64_t{3}}}, RowOf(body));
    EXPECT_EQ(Found(second, "q", {{"i", std::int64_t{3}}}), body);
  }
  EXPECT_EQ(budget.used(), 0u);  // the second memo went, with its rows
}

}  // namespace
}  // namespace platform::store
