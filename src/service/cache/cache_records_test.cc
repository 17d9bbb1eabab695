/*
 * Runs the cache lookups and writers against a real record store in a temporary directory, so the
 * assertions cover the stored rows as well as the returned values. Each test creates the
 * collections it needs, saves through the store's writer and reads back with the finders or as raw
 * rows. The current second is passed in as a number, which lets the tests hit the edges of the
 * freshness window without waiting. Tests of log lines capture stderr around the writes, because
 * the writers report there.
 */
#include "service/cache/cache_records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "platform/store/collection_table.h"

namespace service::cache {
namespace {

using platform::store::Collection;
using platform::store::Field;
using platform::store::FieldType;
using platform::store::RecordStore;
using platform::store::Row;
using platform::store::WriteSession;

// Rows are stamped and looked up at offsets from this fixed second, so no result depends on when
// the tests run.
constexpr std::int64_t kNow = 1709629622;

Field Text(const char* name) { return {"", name, FieldType::kText}; }
Field Number(const char* name) { return {"", name, FieldType::kNumber}; }

// A record store on a fresh database file, with the cache collections the operator would create.
class CacheStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at the same time from sharing
    // a database file.
    dir_ = std::filesystem::temp_directory_path() /
           ("cache_records_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown may have left a directory under the same name; its rows
    // would count as existing records here.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    platform::store::StoreOptions options;
    options.file = dir_ / "data.db";
    auto store = RecordStore::Open(std::move(options));
    // A fatal failure here skips the test body but not TearDown, which is why TearDown checks the
    // pointer first.
    ASSERT_TRUE(store) << store.error().FullText();
    store_ = std::move(*store);
  }
  void TearDown() override {
    if (store_) {
      EXPECT_TRUE(store_->Close());
    }
    // The store is closed and destroyed before its directory goes, so the file is not deleted
    // under an open database.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Creates the table and saves the collection's definition within one write. A failing statement
  // ends the write with its error, so the definition is not saved without its table.
  void CreateCollection(const char* name, std::vector<Field> fields) {
    Collection collection;
    collection.name = name;
    collection.fields = std::move(fields);
    auto done = store_->WriteAndWait([&](WriteSession& session) -> platform::Status {
      auto statements = platform::store::CreateTableStatements(collection);
      if (!statements) return platform::Fail(statements.error());
      for (const std::string& sql : *statements) {
        if (auto ran = session.Exec(sql, {}); !ran) return ran;
      }
      return session.SaveCollection(collection);
    });
    ASSERT_TRUE(done) << done.error().FullText();
  }
  void CreateTrains() {
    CreateCollection("trains",
                     {Text("from"), Text("to"), Text("body"), Number("ts"), Text("hash")});
  }
  void CreateTovrane() { CreateCollection("tovrane", {Text("hash"), Text("body"), Number("ts")}); }

  // Derives the key as a lookup expects it, "AB" and "C" giving "ABC". The lambda may capture by
  // reference because WriteAndWait returns only after it has run.
  platform::Status SaveTrain(const char* from, const char* to, const char* body, std::int64_t ts) {
    const std::string hash = std::string(from) + to;
    return store_->WriteAndWait(
        [&](WriteSession& session) { return saveTrainRec(session, from, to, body, ts, hash); });
  }
  platform::Status SaveTovrane(const char* hash, const char* body, std::int64_t ts) {
    return store_->WriteAndWait(
        [&](WriteSession& session) { return saveTovraneRec(session, hash, body, ts); });
  }
  // Returns rows as stored, including the id and created columns that the field lists do not name.
  // A failed query is recorded as a test failure and yields no rows.
  std::vector<Row> Rows(const char* table) {
    auto rows = store_->QueryRows(std::string("SELECT * FROM ") + table + " ORDER BY created", {});
    EXPECT_TRUE(rows) << rows.error().FullText();
    return rows ? *rows : std::vector<Row>{};
  }
  void Exec(const std::string& sql) {
    auto done = store_->WriteAndWait([&](WriteSession& s) { return s.Exec(sql, {}); });
    ASSERT_TRUE(done) << done.error().FullText();
  }

  std::filesystem::path dir_;
  std::unique_ptr<RecordStore> store_;
};

// A missing column or a value that is not text gives "?", so a comparison with the expected text
// fails instead of throwing.
std::string TextOf(const Row& row, const char* column) {
  const auto* v = row.Get(column);
  return v != nullptr && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : "?";
}

// At kNow the oldest accepted ts is kNow - 120, exactly the stamp saved here. At kNow + 1 the
// bound moves to kNow - 119 and the same rows fall out.
TEST_F(CacheStore, FreshnessBoundIsInclusive) {
  CreateTovrane();
  CreateTrains();
  ASSERT_TRUE(SaveTovrane("AAABBB", R"({"sta":"12:04","eta":"12:06"})", kNow - 120));
  ASSERT_TRUE(SaveTrain("AAA", "BBB", "board", kNow - 120));
  const auto hit = findTovraneRec(*store_, "AAABBB", kNow);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Hash, "AAABBB");
  EXPECT_EQ(hit->Body, R"({"sta":"12:04","eta":"12:06"})");
  EXPECT_EQ(hit->Ts, kNow - 120);
  const auto train = findTrainRec(*store_, "AAABBB", kNow);
  ASSERT_TRUE(train);
  EXPECT_EQ(train->From, "AAA");
  EXPECT_EQ(train->To, "BBB");
  EXPECT_EQ(train->Body, "board");
  EXPECT_EQ(train->Ts, kNow - 120);
  EXPECT_EQ(train->Hash, "AAABBB");
  // One second later both are stale; other keys never match.
  EXPECT_FALSE(findTovraneRec(*store_, "AAABBB", kNow + 1));
  EXPECT_FALSE(findTrainRec(*store_, "AAABBB", kNow + 1));
  // A prefix of the stored key must not match: the hash is compared whole.
  EXPECT_FALSE(findTovraneRec(*store_, "AAABB", kNow));
  EXPECT_FALSE(findTovraneRec(*store_, "", kNow));
}

TEST_F(CacheStore, RowsStampedAfterNowAreMissesUntilSavedAgain) {
  CreateTovrane();
  CreateTrains();
  // Saved an hour ahead of now: the wall clock has since been set back by an hour.
  ASSERT_TRUE(SaveTovrane("AAABBB", "ahead", kNow + 3600));
  ASSERT_TRUE(SaveTrain("AAA", "BBB", "ahead", kNow + 3600));
  EXPECT_FALSE(findTovraneRec(*store_, "AAABBB", kNow));
  EXPECT_FALSE(findTrainRec(*store_, "AAABBB", kNow));
  // One second before the stamp is still too early, so the upper bound is exact as well.
  EXPECT_FALSE(findTovraneRec(*store_, "AAABBB", kNow + 3599));
  // Read in its own second it is fresh, as any row is.
  EXPECT_TRUE(findTovraneRec(*store_, "AAABBB", kNow + 3600));
  EXPECT_TRUE(findTrainRec(*store_, "AAABBB", kNow + 3600));
  // The miss's save stamps the row anew, in place.
  ASSERT_TRUE(SaveTovrane("AAABBB", "now", kNow));
  ASSERT_TRUE(SaveTrain("AAA", "BBB", "now", kNow));
  // Sixty seconds on, the row is a hit only if the save replaced the stamp of kNow + 3600, which
  // would still lie ahead.
  const auto hit = findTovraneRec(*store_, "AAABBB", kNow + 60);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Body, "now");
  const auto train = findTrainRec(*store_, "AAABBB", kNow + 60);
  ASSERT_TRUE(train);
  EXPECT_EQ(train->Body, "now");
  // A single row shows that the writer finds its record by hash alone, whatever its ts, and does
  // not insert beside one that lookups reject.
  EXPECT_EQ(Rows("tovrane").size(), 1u);
  EXPECT_EQ(Rows("trains").size(), 1u);
}

TEST_F(CacheStore, UpdateKeepsTheFirstInsertsStationsIdAndCreated) {
  CreateTrains();
  CreateTovrane();
  testing::internal::CaptureStderr();
  // This stamp is already stale at kNow, so the hit at the end of the test depends on the update
  // having renewed ts.
  ASSERT_TRUE(SaveTrain("AB", "C", "first", kNow - 500));
  const std::vector<Row> before = Rows("trains");
  ASSERT_EQ(before.size(), 1u);
  // A pair that concatenates alike shares the record.
  ASSERT_TRUE(SaveTrain("A", "BC", "second", kNow));
  const std::string log = testing::internal::GetCapturedStderr();
  // The leading space and the newline pin the whole message while leaving the logger's prefix
  // open.
  EXPECT_NE(log.find(" $$:saveTrainRec\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" -- Insert new train\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" -- Update train\n"), std::string::npos) << log;

  const std::vector<Row> after = Rows("trains");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(TextOf(after[0], "id"), TextOf(before[0], "id"));
  // The length also rules out that the comparison above matched two "?" results.
  EXPECT_EQ(TextOf(after[0], "id").size(), 15u);
  EXPECT_EQ(TextOf(after[0], "created"), TextOf(before[0], "created"));
  EXPECT_EQ(TextOf(after[0], "from"), "AB");
  EXPECT_EQ(TextOf(after[0], "to"), "C");
  EXPECT_EQ(TextOf(after[0], "hash"), "ABC");
  EXPECT_EQ(TextOf(after[0], "body"), "second");
  // ts is stored as a whole number through the NUMERIC column.
  ASSERT_TRUE(std::holds_alternative<std::int64_t>(*after[0].Get("ts")));
  EXPECT_EQ(std::get<std::int64_t>(*after[0].Get("ts")), kNow);
  const auto hit = findTrainRec(*store_, "ABC", kNow);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Body, "second");
  // Writes to trains never touch tovrane.
  EXPECT_TRUE(Rows("tovrane").empty());
}

TEST_F(CacheStore, TovraneUpdatesInPlace) {
  CreateTovrane();
  CreateTrains();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(SaveTovrane("XY", "old", kNow - 300));
  // The first row is 300 seconds old and no lookup at kNow would return it, yet the writer must
  // reuse it.
  ASSERT_TRUE(SaveTovrane("XY", "new", kNow));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" $$:saveTovraneRec\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" -- Insert new tovrane\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" -- Update tovrane\n"), std::string::npos) << log;
  const std::vector<Row> rows = Rows("tovrane");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(TextOf(rows[0], "body"), "new");
  EXPECT_TRUE(Rows("trains").empty());
}

TEST_F(CacheStore, BackgroundSaveLandsAndMissingCollectionsAreLoggedTwice) {
  CreateTovrane();
  // Returns before the row is written, so a lookup placed directly after it could miss.
  StartSaveTovraneRec(*store_, "KEY", "body", kNow);
  // The writer runs queued work in order: once this returns, the save has run.
  ASSERT_TRUE(store_->WriteAndWait([](WriteSession&) { return platform::Status{}; }));
  ASSERT_TRUE(findTovraneRec(*store_, "KEY", kNow));

  testing::internal::CaptureStderr();
  // No trains collection exists in this test, so the writer fails when it looks the collection up.
  StartSaveTrainRec(*store_, "A", "B", "body", kNow, "AB");
  // This write succeeds although the one queued before it failed: a failed save does not stop the
  // writer thread.
  ASSERT_TRUE(store_->WriteAndWait([](WriteSession&) { return platform::Status{}; }));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" $$:saveTrainRec\n"), std::string::npos) << log;
  const auto first = log.find(" sql: no rows in result set\n");
  ASSERT_NE(first, std::string::npos) << log;
  // Searching from first + 1 demands a second occurrence: one line comes from the writer, the
  // other from the store's rollback.
  EXPECT_NE(log.find(" sql: no rows in result set\n", first + 1), std::string::npos) << log;
  EXPECT_FALSE(findTrainRec(*store_, "AB", kNow));
  // A waited save hands the same failure to its caller, where the background save could only log
  // it.
  EXPECT_FALSE(SaveTrain("A", "B", "body", kNow));
}

TEST_F(CacheStore, RowsThatDoNotReadBackAreMisses) {
  CreateTovrane();
  CreateTrains();
  // Both rows start out valid and are then edited with raw SQL, because the writer takes ts as a
  // 64-bit integer and could not store a fraction or a word.
  ASSERT_TRUE(SaveTovrane("FRACTION", "b", kNow));
  ASSERT_TRUE(SaveTovrane("TEXT", "b", kNow));
  // Edits through the administration interface can leave values a lookup cannot read.
  Exec("UPDATE tovrane SET ts = 1709629622.5 WHERE hash = 'FRACTION'");
  Exec("UPDATE tovrane SET ts = 'soon' WHERE hash = 'TEXT'");
  EXPECT_FALSE(findTovraneRec(*store_, "FRACTION", kNow));
  EXPECT_FALSE(findTovraneRec(*store_, "TEXT", kNow));
}

TEST_F(CacheStore, CollectionsLackingFieldsStillWorkAsFarAsTheyCan) {
  // No body: saves succeed and hits carry an empty body.
  CreateCollection("tovrane", {Text("hash"), Number("ts")});
  // The writer leaves out a value whose column the collection lacks, so "dropped" is stored
  // nowhere and the save still succeeds.
  ASSERT_TRUE(SaveTovrane("K", "dropped", kNow));
  const auto hit = findTovraneRec(*store_, "K", kNow);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Body, "");
  // No ts: saves succeed but every lookup misses.
  CreateCollection("trains", {Text("from"), Text("to"), Text("body"), Text("hash")});
  ASSERT_TRUE(SaveTrain("A", "B", "body", kNow));
  // The row is there, so the miss below comes from the absent ts column and not from a failed
  // save.
  EXPECT_EQ(Rows("trains").size(), 1u);
  EXPECT_FALSE(findTrainRec(*store_, "AB", kNow));
}

// Unlike body or ts, hash cannot be missing: the writer searches by it before it decides between
// update and insert.
TEST_F(CacheStore, CollectionLackingHashFailsTheWriterWithTheStatement) {
  CreateCollection("tovrane", {Text("body"), Number("ts")});
  testing::internal::CaptureStderr();
  const auto saved = SaveTovrane("K", "b", kNow);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().FullText().find("; failed query: "), std::string::npos)
      << saved.error().FullText();
  EXPECT_NE(log.find("; failed query: "), std::string::npos) << log;
  // The lookup meets the same missing column but reports a plain miss, so a handler carries on as
  // if nothing were cached.
  EXPECT_FALSE(findTovraneRec(*store_, "K", kNow));
}

}  // namespace
}  // namespace service::cache
