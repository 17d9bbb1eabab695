#include "platform/store/sqlite_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace platform::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tovrane-conn-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto conn = SqliteConnection::Open(dir_ / "data.db", {});
    ASSERT_TRUE(conn) << conn.error().text();
    conn_ = std::move(*conn);
  }
  void TearDown() override {
    conn_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::unique_ptr<SqliteConnection> conn_;
};

// A file that opens but is no database fails with its name, so an operator knows which one.
TEST_F(ConnectionTest, AFileThatCannotBeSetUpIsNamedInTheFailure) {
  const std::filesystem::path file = dir_ / "not-a-database.db";
  std::ofstream(file) << std::string(4096, 'x');
  auto conn = SqliteConnection::Open(file, {});
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().text(), HasSubstr("cannot open database " + file.string() + ": "));
  EXPECT_THAT(conn.error().text(), HasSubstr("file is not a database"));
}

// Plain statements are kept prepared too: they run again and again, fail with SQLite's own text,
// and texts of several statements still run whole.
TEST_F(ConnectionTest, PlainStatementsRunAgainAndFailWithTheirText) {
  ASSERT_TRUE(conn_->ExecPlain("CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('x');"));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(conn_->ExecPlain("BEGIN"));
    EXPECT_TRUE(conn_->InTransaction());
    ASSERT_TRUE(conn_->ExecPlain("INSERT INTO t VALUES ('y')"));
    ASSERT_TRUE(conn_->ExecPlain("COMMIT"));
    EXPECT_FALSE(conn_->InTransaction());
  }
  auto failed = conn_->ExecPlain("COMMIT");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().text(), HasSubstr("cannot commit - no transaction is active"));
  EXPECT_THAT(failed.error().text(), HasSubstr("; failed query: COMMIT"));
  auto missing = conn_->ExecPlain("DELETE FROM absent");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), HasSubstr("no such table: absent"));
  auto rows = conn_->Query("SELECT count(*) AS n FROM t", {});
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(*rows->front().Get("n"), Value(std::int64_t{4}));
}

// A statement is kept from one run to the next; a schema change under it must show in the rows'
// column names, not the names it was first prepared with.
TEST_F(ConnectionTest, AKeptStatementSeesColumnsChangedUnderIt) {
  ASSERT_TRUE(conn_->ExecPlain("CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('x')"));
  const std::string select = "SELECT * FROM t WHERE a = {:a}";
  auto rows = conn_->Query(select, {{"a", std::string("x")}});
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_THAT(rows->front().columns, ElementsAre("a"));

  ASSERT_TRUE(conn_->ExecPlain("ALTER TABLE t ADD COLUMN b INTEGER DEFAULT 7"));
  rows = conn_->Query(select, {{"a", std::string("x")}});
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_THAT(rows->front().columns, ElementsAre("a", "b"));
  ASSERT_NE(rows->front().Get("b"), nullptr);
  EXPECT_EQ(*rows->front().Get("b"), Value(std::int64_t{7}));

  ASSERT_TRUE(conn_->ExecPlain("ALTER TABLE t RENAME COLUMN b TO c"));
  rows = conn_->Query(select, {{"a", std::string("x")}});
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_THAT(rows->front().columns, ElementsAre("a", "c"));
}

// The parsed form of a text is kept, but the values come from each run's own parameters.
TEST_F(ConnectionTest, EachRunBindsItsOwnParameters) {
  const std::string sql = "SELECT {:x} AS first, {:y} AS second, {:x} AS again";
  auto rows = conn_->Query(sql, {{"x", std::string("one")}, {"y", std::int64_t{2}}});
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(rows->front().values,
            (std::vector<Value>{std::string("one"), std::int64_t{2}, std::string("one")}));

  // A name given twice: the later value wins.
  rows = conn_->Query(sql, {{"x", 1.5}, {"y", nullptr}, {"x", std::string("last")}});
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(rows->front().values,
            (std::vector<Value>{std::string("last"), nullptr, std::string("last")}));

  // A run missing a parameter fails with its name and leaves the kept statement usable.
  rows = conn_->Query(sql, {{"x", std::int64_t{1}}});
  ASSERT_FALSE(rows);
  EXPECT_THAT(rows.error().text(), HasSubstr("missing parameter y"));
  rows = conn_->Query(sql, {{"x", std::int64_t{3}}, {"y", std::int64_t{4}}});
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(rows->front().values,
            (std::vector<Value>{std::int64_t{3}, std::int64_t{4}, std::int64_t{3}}));

  // Texts that differ only in their names are kept apart.
  rows = conn_->Query("SELECT {:x} AS first, {:z} AS second, {:x} AS again",
                      {{"x", std::int64_t{5}}, {"z", std::int64_t{6}}});
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(rows->front().values,
            (std::vector<Value>{std::int64_t{5}, std::int64_t{6}, std::int64_t{5}}));

  auto malformed = conn_->Query("SELECT {:x", {{"x", std::int64_t{1}}});
  ASSERT_FALSE(malformed);
  EXPECT_THAT(malformed.error().text(), HasSubstr("malformed parameter placeholder"));
}

// The memo counts as current, without a transaction, from its second check on (the first has
// no reading of the log index before it) until any connection commits, or for a short while at
// most.
TEST_F(ConnectionTest, TheMemoStaysCurrentUntilAnyConnectionCommits) {
  ASSERT_TRUE(conn_->ExecPlain("CREATE TABLE t (v INTEGER)"));
  auto check = [&] {
    const LogIndex::State before = conn_->ReadLogIndex();
    ASSERT_TRUE(conn_->ExecPlain("BEGIN"));
    ASSERT_TRUE(conn_->PlainInteger("PRAGMA data_version"));
    conn_->NoteMemoChecked(before);
    ASSERT_TRUE(conn_->ExecPlain("COMMIT"));
  };
  check();
  EXPECT_FALSE(conn_->MemoCurrent());
  check();
  EXPECT_TRUE(conn_->MemoCurrent());
  EXPECT_TRUE(conn_->MemoCurrent());  // reading changes nothing

  auto other = SqliteConnection::Open(dir_ / "data.db", {});
  ASSERT_TRUE(other) << other.error().text();
  ASSERT_TRUE((*other)->ExecPlain("INSERT INTO t VALUES (1)"));
  EXPECT_FALSE(conn_->MemoCurrent());
  check();
  EXPECT_TRUE(conn_->MemoCurrent());
  ASSERT_TRUE(conn_->ExecPlain("INSERT INTO t VALUES (2)"));  // its own commits too
  EXPECT_FALSE(conn_->MemoCurrent());

  check();
  conn_->ForgetMemoCheck();
  EXPECT_FALSE(conn_->MemoCurrent());
  check();
  std::this_thread::sleep_for(SqliteConnection::kMemoTrust + std::chrono::milliseconds(10));
  EXPECT_FALSE(conn_->MemoCurrent());
}

}  // namespace
}  // namespace platform::store
