#include "platform/store/record_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "platform/base/round.h"
#include "platform/store/collection_table.h"

namespace platform::store {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A clock that stands still until Set moves it, so stored times can be compared as exact text. The
// value is atomic because the store may read it on its writer thread while the test thread sets
// it.
class FakeClock final : public Clock {
 public:
  TimePoint Now() const override { return now_.load(); }
  // Returns at once, since nothing would move a stopped clock forward to the awaited time.
  void SleepUntil(TimePoint) const override {}
  void Set(TimePoint t) { now_.store(t); }

 private:
  // 1710000000 s after the epoch is 2024-03-09 16:00:00 UTC, and the extra 250 ms give the ".250Z"
  // that tests expect in created and updated.
  std::atomic<TimePoint> now_{TimePoint{} + std::chrono::seconds(1710000000) + milliseconds(250)};
};

// The definition shared by most tests. Field order matters: tests read ts as fields[3] and erase
// the first field expecting it to be "from". The id stays empty, so the first SaveCollection
// inserts the definition and gives it one.
Collection TrainsCollection() {
  Collection c;
  c.name = "trains";
  c.fields = {{"", "from", FieldType::kText},
              {"", "to", FieldType::kText},
              {"", "body", FieldType::kText},
              {"", "ts", FieldType::kNumber},
              {"", "hash", FieldType::kText}};
  return c;
}

// A temporary directory with data.db in it, removed afterwards.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, which is why the path is kept in a writable string
    // and copied to dir_ only afterwards.
    std::string dir = (std::filesystem::temp_directory_path() / "store_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    store_ = OpenStore(Options());
  }
  void TearDown() override {
    // The store is null when opening it failed. Tests that closed their store themselves reach
    // this as well, so a second Close has to succeed too.
    if (store_) {
      EXPECT_TRUE(store_->Close());
    }
    // The store goes before its directory, so that no connection still has the files open when
    // they are removed.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The options hold a pointer to clock_, so the clock must outlive every store opened with them.
  // TearDown resets the store while the fixture's members are still alive.
  StoreOptions Options() {
    StoreOptions options;
    options.file = dir_ / "data.db";
    options.clock = &clock_;
    return options;
  }
  // Takes the options by value, so a caller can go on using its own copy, for instance
  // options.file for a foreign lock. A failed open is reported as a test failure and gives null.
  std::unique_ptr<RecordStore> OpenStore(StoreOptions options) {
    auto store = RecordStore::Open(std::move(options));
    EXPECT_TRUE(store) << store.error().text();
    return store ? std::move(*store) : nullptr;
  }

  // Creates the collection's table as the store lays it out and saves its definition.
  Collection Create(RecordStore& store, Collection collection) {
    // The table and its definition are made in one transaction, so a failure in either leaves
    // neither behind. The lambda works on this function's own copy of the collection, where
    // SaveCollection puts the new id; callers that need the id must use the returned value.
    Status made = store.WriteAndWait([&](WriteSession& session) -> Status {
      auto statements = CreateTableStatements(collection);
      if (!statements) return Fail(statements.error());
      for (const std::string& sql : *statements) {
        if (auto done = session.Exec(sql, {}); !done) return done;
      }
      return session.SaveCollection(collection);
    });
    EXPECT_TRUE(made) << made.error().text();
    return collection;
  }

  // Saves a train record the way the cache writer does: find by hash, then update or insert.
  Status SaveTrain(const std::string& from, const std::string& to, const std::string& body,
                   std::int64_t ts) {
    // Lookup and save share one write, and writes run one at a time, so no other write of this
    // store can insert the same hash between them.
    return store_->WriteAndWait([&](WriteSession& session) -> Status {
      auto collection = session.FindCollectionByNameOrId("trains");
      if (!collection) return Fail(collection.error());
      // The key is the two stations joined without a separator, so "AB" + "C" and "A" + "BC" both
      // give "ABC" and meet in the same record.
      auto found =
          session.FindRecordsByFilter(*collection, "hash = {:hash}", {{"hash", from + to}});
      if (!found) return Fail(found.error());
      if (!found->empty()) {
        // Only body and ts are set here. Save rewrites every field, and from, to and hash keep the
        // values they were loaded with.
        Record& record = found->front();
        record.Set("body", body);
        record.Set("ts", ts);
        return session.Save(record);
      }
      Record record = session.NewRecord(*collection);
      record.Set("from", from);
      record.Set("to", to);
      record.Set("body", body);
      record.Set("ts", ts);
      record.Set("hash", from + to);
      return session.Save(record);
    });
  }

  std::filesystem::path dir_;
  FakeClock clock_;
  std::unique_ptr<RecordStore> store_;
};

// Gives "<not text>" for a missing column or a value of another type, so a comparison fails with a
// readable message instead of a null dereference or an exception.
std::string Text(const Row& row, std::string_view column) {
  const Value* v = row.Get(column);
  return v != nullptr && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v)
                                                                 : "<not text>";
}

TEST_F(StoreTest, ANewDatabaseAndItsLogAreForTheirOwnerOnly) {
  // The mask belongs to the whole process and not to this test, so the old one is put back right
  // after the open, before an assertion could leave the test early.
  const mode_t before = ::umask(022);  // the usual one, which leaves files readable by all
  EXPECT_TRUE(store_->Close());
  store_.reset();
  // SetUp has already made a database under whatever mask the process had. The directory is made
  // anew so that the file is created under 022, which would by itself give 0644.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directory(dir_);
  store_ = OpenStore(Options());
  ::umask(before);
  ASSERT_TRUE(store_);
  Create(*store_, TrainsCollection());
  // A committed write makes sure that the log and its index exist beside the database while the
  // store is still open; closing the last connection would normally remove them.
  ASSERT_TRUE(SaveTrain("A", "B", "{}", 1));
  for (const char* name : {"data.db", "data.db-wal", "data.db-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0) << name;
    // Masking with 0777 drops the file type bits from st_mode and leaves the permissions: read and
    // write for the owner, nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST_F(StoreTest, EveryConnectionRunsItsPragmas) {
  const std::vector<std::pair<std::string, Value>> want = {
      {"busy_timeout", std::int64_t{10000}},
      {"journal_mode", std::string("wal")},
      {"journal_size_limit", std::int64_t{200000000}},
      {"synchronous", std::int64_t{1}},
      {"foreign_keys", std::int64_t{1}},
      {"temp_store", std::int64_t{2}},
      {"cache_size", std::int64_t{-16000}}};
  for (const auto& [pragma, value] : want) {
    auto read = store_->QueryRow("PRAGMA " + pragma, {});
    ASSERT_TRUE(read) << pragma << ": " << read.error().text();
    EXPECT_EQ(read->values.at(0), value) << pragma << " on a read connection";
    // Most of these settings belong to a connection and not to the file, so the write connection
    // is asked separately. Its result is compared inside the work because the session is valid
    // only there.
    Status written = store_->WriteAndWait([&](WriteSession& session) -> Status {
      auto rows = session.Query("PRAGMA " + pragma, {});
      if (!rows) return Fail(rows.error());
      EXPECT_EQ(rows->at(0).values.at(0), value) << pragma << " on the write connection";
      return {};
    });
    EXPECT_TRUE(written);
  }
}

TEST_F(StoreTest, SaveInsertsNewRecordsAndUpdatesLoadedOnesInPlace) {
  Create(*store_, TrainsCollection());
  ASSERT_TRUE(SaveTrain("AB", "C", "first", 1710000000));
  // "ABC" is the hash that SaveTrain builds from "AB" and "C".
  auto inserted = store_->QueryRow("SELECT * FROM trains WHERE hash = {:hash}", {{"hash", "ABC"}});
  ASSERT_TRUE(inserted) << inserted.error().text();
  const std::string id = Text(*inserted, "id");
  // The id is generated at random, so only its form is checked here; its value is kept to show
  // below that the update reuses the row.
  EXPECT_TRUE(std::regex_match(id, std::regex("[a-z0-9]{15}"))) << id;
  EXPECT_EQ(Text(*inserted, "created"), "2024-03-09 16:00:00.250Z");
  EXPECT_EQ(Text(*inserted, "updated"), "2024-03-09 16:00:00.250Z");
  // ts is bound as a double; NUMERIC affinity keeps a whole value as an integer.
  EXPECT_EQ(*inserted->Get("ts"), Value(std::int64_t{1710000000}));

  // The same key from other stations updates the one record and keeps its stations.
  clock_.Set(clock_.Now() + std::chrono::seconds(130) + milliseconds(5) +
             std::chrono::microseconds(999));
  // "A" and "BC" give the hash "ABC" again, so this takes the update path. The clock now stands at
  // 16:02:10.255999, which is stored as .255 where rounding would have given .256.
  ASSERT_TRUE(SaveTrain("A", "BC", "second", 1710000130));
  auto rows = store_->QueryRows("SELECT * FROM trains", {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const Row& row = rows->front();
  EXPECT_EQ(Text(row, "id"), id);
  EXPECT_EQ(Text(row, "created"), "2024-03-09 16:00:00.250Z");
  EXPECT_EQ(Text(row, "updated"), "2024-03-09 16:02:10.255Z");  // milliseconds cut, not rounded
  EXPECT_EQ(Text(row, "from"), "AB");
  EXPECT_EQ(Text(row, "to"), "C");
  EXPECT_EQ(Text(row, "body"), "second");
  EXPECT_EQ(*row.Get("ts"), Value(std::int64_t{1710000130}));
}

TEST_F(StoreTest, UnsetFieldsAreStoredAsTheirTypesEmptyValue) {
  Collection all;
  all.name = "everything";
  all.fields = {{"", "t", FieldType::kText},
                {"", "n", FieldType::kNumber},
                {"", "b", FieldType::kBool},
                {"", "j", FieldType::kJson},
                {"", "d", FieldType::kDate}};
  Create(*store_, all);
  Status saved = store_->WriteAndWait([](WriteSession& session) -> Status {
    auto collection = session.FindCollectionByNameOrId("everything");
    if (!collection) return Fail(collection.error());
    Record record = session.NewRecord(*collection);
    // A name outside the definition can be set on the record, but Save writes only the
    // collection's fields. Were it written too, the insert would fail on a column the table does
    // not have.
    record.Set("notAField", std::string("kept in memory only"));
    return session.Save(record);
  });
  ASSERT_TRUE(saved) << saved.error().text();
  auto row = store_->QueryRow("SELECT * FROM everything", {});
  ASSERT_TRUE(row);
  // The store's own three columns come first, then the fields in the order of the definition.
  EXPECT_THAT(row->columns, ElementsAre("id", "created", "updated", "t", "n", "b", "j", "d"));
  EXPECT_EQ(*row->Get("t"), Value(std::string()));
  // Numbers and bools read back as the integer 0 and an unset JSON field as null, while text and
  // date fields become empty strings.
  EXPECT_EQ(*row->Get("n"), Value(std::int64_t{0}));
  EXPECT_EQ(*row->Get("b"), Value(std::int64_t{0}));
  EXPECT_EQ(*row->Get("j"), Value(nullptr));
  EXPECT_EQ(*row->Get("d"), Value(std::string()));
}

// Checks the conversion that Set performs in memory, without a database. Value is a variant, so a
// comparison also needs the same alternative: a number field given the integer 7 must hold the
// double 7.0, and an integer 7 would not match.
TEST(RecordSet, ConvertsByFieldType) {
  Collection c;
  c.fields = {
      {"", "t", FieldType::kText}, {"", "n", FieldType::kNumber}, {"", "b", FieldType::kBool}};
  struct Case {
    std::string field;
    Value in;
    Value want;
  };
  // A whole double becomes text without a fraction (3.0 gives "3"), text that is no number becomes
  // 0.0 instead of failing, and a bool is kept as the integer 0 or 1. A name that is not a field
  // keeps its value unconverted.
  const std::vector<Case> cases = {
      {"t", std::string("x"), std::string("x")},
      {"t", std::int64_t{42}, std::string("42")},
      {"t", 2.5, std::string("2.5")},
      {"t", 3.0, std::string("3")},
      {"t", nullptr, std::string()},
      {"n", std::int64_t{7}, 7.0},
      {"n", std::string("1.5"), 1.5},
      {"n", std::string("abc"), 0.0},
      {"b", std::int64_t{5}, std::int64_t{1}},
      {"b", std::string("true"), std::int64_t{1}},
      {"b", std::string("no"), std::int64_t{0}},
      {"unknown", std::int64_t{9}, std::int64_t{9}},
  };
  for (const Case& k : cases) {
    Record record(c);
    record.Set(k.field, k.in);
    ASSERT_NE(record.Get(k.field), nullptr);
    EXPECT_EQ(*record.Get(k.field), k.want) << k.field;
  }
  Record fresh(c);
  EXPECT_TRUE(fresh.is_new());
  // An unset field is a null pointer here and not its type's empty value; the empty value appears
  // only when the record is saved.
  EXPECT_EQ(fresh.Get("t"), nullptr);
  EXPECT_EQ(fresh.id(), "");
}

// An empty result is an error for a call that promises one row, but a success with an empty list
// for QueryRows.
TEST_F(StoreTest, MissingRowsAreNoRows) {
  Create(*store_, TrainsCollection());
  auto row = store_->QueryRow("SELECT * FROM trains WHERE hash = {:hash}", {{"hash", "none"}});
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().kind(), ErrorKind::kNoRows);
  EXPECT_EQ(row.error().text(), kNoRowsText);
  auto rows = store_->QueryRows("SELECT * FROM trains", {});
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  auto collection = store_->FindCollectionByNameOrId("tovrane");
  ASSERT_FALSE(collection);
  EXPECT_EQ(collection.error().text(), kNoRowsText);
}

// A thread that answers in rounds shares one read transaction among a round's lookups: a save
// made during the round shows from the next round on, and a thread outside rounds sees it at once.
TEST_F(StoreTest, LookupsOfOneRoundShareOneReadTransaction) {
  Create(*store_, TrainsCollection());
  ASSERT_TRUE(SaveTrain("A", "B", "first", 100));
  constexpr std::string_view kLookup = "SELECT * FROM trains WHERE hash = {:hash}";
  std::vector<std::function<void()>> posted;
  // The callback given to Join receives the function that ends a round. Keeping it in a list lets
  // the test decide when the round ends, as an event loop would by running it later.
  round::Join([&](std::function<void()> end) { posted.push_back(std::move(end)); });

  // The round's first lookup begins the read transaction, which fixes what the later ones can see:
  // "AB" is there, and "CD", saved after it, is not.
  auto before = store_->LookupRow(kLookup, {{"hash", "AB"}});
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_EQ(Text(*before, "body"), "first");
  ASSERT_EQ(posted.size(), 1u);  // the round's end, posted by its first lookup

  ASSERT_TRUE(SaveTrain("C", "D", "second", 100));
  EXPECT_FALSE(store_->LookupRow(kLookup, {{"hash", "CD"}}));  // the round's snapshot
  // The new thread has not joined any rounds, so its lookup is a plain QueryRow and sees the
  // committed save at once.
  std::thread outside([&] { EXPECT_TRUE(store_->LookupRow(kLookup, {{"hash", "CD"}})); });
  outside.join();
  // Later lookups of the same round post no further end.
  EXPECT_EQ(posted.size(), 1u);

  posted.front()();  // the round ends: its transaction with it
  auto after = store_->LookupRow(kLookup, {{"hash", "CD"}});
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(Text(*after, "body"), "second");
  // The lookup after the round's end opened a new round, which posted an end of its own.
  EXPECT_EQ(posted.size(), 2u);
  round::Leave();  // ends the second round, so the connection is back before the store closes

  // A missing table is a failure inside the round as well, and the round goes on.
  round::Join([&](std::function<void()> end) { posted.push_back(std::move(end)); });
  EXPECT_FALSE(store_->LookupRow("SELECT * FROM nothing", {}));
  // The failed lookup came first in this round, so this one shows that the failure left the shared
  // connection usable.
  EXPECT_TRUE(store_->LookupRow(kLookup, {{"hash", "AB"}}));
  round::Leave();
}

// Rounds remember what their lookups found while the database is unchanged; whatever changes
// it, through the store or from another connection, is seen from the next round on.
TEST_F(StoreTest, LaterRoundsSeeEveryChangeToWhatLookupsFound) {
  Create(*store_, TrainsCollection());
  ASSERT_TRUE(SaveTrain("A", "B", "first", 100));
  constexpr std::string_view kLookup = "SELECT * FROM trains WHERE hash = {:hash} and ts >= {:ts}";
  std::vector<std::function<void()>> posted;
  round::Join([&](std::function<void()> end) { posted.push_back(std::move(end)); });
  // One round's lookups, and the round's end.
  auto round_of = [&](const Params& params) {
    auto row = store_->LookupRow(kLookup, params);
    auto again = store_->LookupRow(kLookup, params);
    EXPECT_EQ(static_cast<bool>(row), static_cast<bool>(again));
    if (row && again) {
      EXPECT_EQ(Text(*row, "body"), Text(*again, "body"));
    }
    if (!posted.empty()) {
      // The function is moved out before the list is cleared, because clearing would destroy it.
      // An emptied list also lets the next call tell whether its own round posted an end.
      auto end = std::move(posted.back());
      posted.clear();
      end();
    }
    return row ? Text(*row, "body") : row.error().text();
  };
  const Params ab = {{"hash", "AB"}, {"ts", std::int64_t{100}}};
  const Params cd = {{"hash", "CD"}, {"ts", std::int64_t{100}}};
  EXPECT_EQ(round_of(ab), "first");
  EXPECT_EQ(round_of(cd), kNoRowsText);
  // The stored ts is 100, so 100 >= 101 finds nothing. An answer remembered for the same text and
  // hash with ts 100 must not be used here.
  EXPECT_EQ(round_of({{"hash", "AB"}, {"ts", std::int64_t{101}}}), kNoRowsText);
  // The column's numeric affinity turns the text "100" into a number for the comparison, so 100 >=
  // 100 holds and the row is found.
  EXPECT_EQ(round_of({{"hash", "AB"}, {"ts", "100"}}), "first");  // a text compares otherwise

  ASSERT_TRUE(SaveTrain("C", "D", "second", 100));  // the store's writer
  // The earlier "no row" answer for this key must not outlive the save.
  EXPECT_EQ(round_of(cd), "second");
  EXPECT_EQ(round_of(ab), "first");
  EXPECT_EQ(round_of(ab), "first");  // from the memo alone, no commit having come since

  sqlite3* outside = nullptr;  // another connection, as the sqlite3 shell would
  // This connection bypasses the store, so nothing in the process tells the store about its
  // commits; they can be noticed only through the database itself.
  ASSERT_EQ(sqlite3_open((dir_ / "data.db").c_str(), &outside), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(outside, "UPDATE trains SET body = 'changed' WHERE hash = 'AB'", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(round_of(ab), "changed");
  // The log started over (checkpointed and truncated) before each update, so after the second
  // it is as long as when the rows were last checked: only the rest of the log index's header
  // (its change counter, its salts) tells the two states apart.
  for (std::string body : {"after a reset", "after another reset"}) {
    // Starts at -1 so that the 0 checked below must have come from the checkpoint, which reports 0
    // frames once the log is truncated. A reader still using the log could make the call return
    // SQLITE_BUSY, so this also relies on round_of having ended its rounds.
    int frames = -1;
    ASSERT_EQ(
        sqlite3_wal_checkpoint_v2(outside, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &frames, nullptr),
        SQLITE_OK);
    ASSERT_EQ(frames, 0);
    const std::string update = "UPDATE trains SET body = '" + body + "' WHERE hash = 'AB'";
    ASSERT_EQ(sqlite3_exec(outside, update.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(round_of(ab), body);
  }
  ASSERT_EQ(
      sqlite3_exec(outside, "DELETE FROM trains WHERE hash = 'CD'", nullptr, nullptr, nullptr),
      SQLITE_OK);
  EXPECT_EQ(round_of(cd), kNoRowsText);
  // A new column shows in the rows of "SELECT *".
  ASSERT_EQ(sqlite3_exec(outside, "ALTER TABLE trains ADD COLUMN platform TEXT DEFAULT '4'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(outside);
  // Uses the same text and parameters as before the column was added, so a row remembered with the
  // old set of columns would lack "platform".
  auto row = store_->LookupRow(kLookup, ab);
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(Text(*row, "platform"), "4");
  round::Leave();
}

// While another thread commits new bodies one after the other, a round never answers from the
// memo a body older than the last commit made before the round began.
TEST_F(StoreTest, RoundsNeverAnswerOlderThanTheLastCommitBeforeThem) {
  Create(*store_, TrainsCollection());
  ASSERT_TRUE(SaveTrain("A", "B", "0", 100));
  constexpr std::string_view kLookup = "SELECT * FROM trains WHERE hash = {:hash} and ts >= {:ts}";
  const Params ab = {{"hash", "AB"}, {"ts", std::int64_t{100}}};
  constexpr int kCommits = 200;
  std::atomic<int> committed{0};
  // Each body is its own commit number, which lets the reader turn what it sees into a position in
  // the sequence. The counter is raised only after WriteAndWait has returned, so a number read
  // from it belongs to a finished commit.
  std::thread writer([&] {
    for (int i = 1; i <= kCommits; ++i) {
      ASSERT_TRUE(SaveTrain("A", "B", std::to_string(i), 100));
      committed = i;
    }
  });
  std::vector<std::function<void()>> posted;
  round::Join([&](std::function<void()> end) { posted.push_back(std::move(end)); });
  int stale = 0;
  int rounds = 0;
  for (int seen = 0; seen < kCommits; ++rounds) {
    // Read before the round's first lookup, and so before its snapshot. The round may show a newer
    // body, since a commit can land in between, but an older one is stale: with before at 41,
    // seeing 42 is fine and seeing 40 is counted.
    const int before = committed.load();
    for (int lookup = 0; lookup < 3; ++lookup) {
      auto row = store_->LookupRow(kLookup, ab);
      ASSERT_TRUE(row) << row.error().text();
      seen = std::stoi(Text(*row, "body"));
      if (seen < before) ++stale;
    }
    // The list is emptied in each pass, so its last entry is the end posted by this round. Without
    // running it the next pass would stay on the same snapshot and never reach the last commit.
    auto end = std::move(posted.back());
    posted.clear();
    end();
  }
  round::Leave();
  writer.join();
  EXPECT_EQ(stale, 0) << "in " << rounds << " rounds";
}

TEST_F(StoreTest, CollectionsTableCanBeLeftToAnExplicitCall) {
  // The database is closed before its file is removed, so the new store starts from an empty file
  // instead of the one SetUp prepared with the table in it.
  ASSERT_TRUE(store_->Close());
  std::filesystem::remove(dir_ / "data.db");
  StoreOptions options = Options();
  options.collections_table = false;
  store_ = OpenStore(options);
  auto before = store_->FindCollectionByNameOrId("trains");
  ASSERT_FALSE(before);
  // A missing table is reported as the database's own failure with the statement, unlike the
  // NoRows error given below once the table exists and is empty.
  EXPECT_THAT(before.error().text(), HasSubstr("no such table: _collections; failed query: "));
  ASSERT_TRUE(store_->EnsureCollectionsTable());
  ASSERT_TRUE(store_->EnsureCollectionsTable());  // a second call finds it there
  auto after = store_->FindCollectionByNameOrId("trains");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), ErrorKind::kNoRows);
}

TEST_F(StoreTest, FindsCollectionsByIdOrByNameIgnoringCase) {
  Collection trains = Create(*store_, TrainsCollection());
  ASSERT_EQ(trains.id.size(), 15u);
  // One key for each way to match: the exact name, the name in another case, and the id given by
  // SaveCollection.
  for (const std::string& key : {std::string("trains"), std::string("TRAINS"), trains.id}) {
    auto found = store_->FindCollectionByNameOrId(key);
    ASSERT_TRUE(found) << key << ": " << found.error().text();
    EXPECT_EQ(found->id, trains.id);
    EXPECT_EQ(found->name, "trains");
    ASSERT_EQ(found->fields.size(), 5u);
    // The fields are stored as JSON and must come back in their defined order, with ts still
    // fourth.
    EXPECT_EQ(found->fields[3].name, "ts");
    EXPECT_EQ(found->fields[3].type, FieldType::kNumber);
    EXPECT_EQ(found->created, "2024-03-09 16:00:00.250Z");
  }
  auto list = store_->ListCollections();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().name, "trains");
}

TEST_F(StoreTest, CollectionDefinitionsAreSavedReplacedAndDeleted) {
  Collection trains = TrainsCollection();
  trains.indexes = {{"idx_trains_hash", {"hash"}, false}};
  // The returned copy carries the new id. Saving TrainsCollection() again without it would insert
  // a second definition instead of replacing this one.
  trains = Create(*store_, trains);
  trains.name = "departures";
  trains.fields.erase(trains.fields.begin());  // "from"
  // Only the definition changes here; the table itself keeps its name and columns, because
  // altering it is the caller's part of such a write.
  Status renamed =
      store_->WriteAndWait([&](WriteSession& session) { return session.SaveCollection(trains); });
  ASSERT_TRUE(renamed) << renamed.error().text();
  auto found = store_->FindCollectionByNameOrId(trains.id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "departures");
  EXPECT_EQ(found->fields.size(), 4u);
  ASSERT_EQ(found->indexes.size(), 1u);
  EXPECT_EQ(found->indexes[0].fields, std::vector<std::string>{"hash"});

  Collection bad = TrainsCollection();
  bad.name = "bad name; DROP TABLE x";
  // The name is no identifier, so the definition is refused before it is stored.
  EXPECT_FALSE(store_->WriteAndWait([&](WriteSession& s) { return s.SaveCollection(bad); }));

  EXPECT_TRUE(store_->WriteAndWait([&](WriteSession& s) { return s.DeleteCollection(trains.id); }));
  EXPECT_FALSE(store_->FindCollectionByNameOrId(trains.id));
  // Deleting the same id again finds no definition, which is an error and not a silent success.
  auto again = store_->WriteAndWait([&](WriteSession& s) { return s.DeleteCollection(trains.id); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::kNoRows);
}

TEST_F(StoreTest, WritersSeeDefinitionsChangedByAnotherProcessAndNotThoseRolledBack) {
  Create(*store_, TrainsCollection());
  // Looks the name up inside a write, so the answer comes from the write connection and not from a
  // pooled reader.
  auto find = [&](const std::string& name) {
    return store_->WriteAndWait([&](WriteSession& session) -> Status {
      auto found = session.FindCollectionByNameOrId(name);
      if (!found) return Fail(found.error());
      return Status{};
    });
  };
  // Makes the writer read the definition once before it is changed elsewhere, so that anything it
  // kept from this lookup would be out of date below.
  ASSERT_TRUE(find("trains"));

  // Renamed by another connection, as the sqlite3 shell would.
  sqlite3* outside = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "data.db").c_str(), &outside), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(outside, "UPDATE _collections SET name = 'boards' WHERE name = 'trains'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Closed before the next lookups, which run in write transactions of their own.
  sqlite3_close(outside);
  EXPECT_FALSE(find("trains"));
  EXPECT_TRUE(find("boards"));

  // A rename that is rolled back leaves the old name.
  EXPECT_FALSE(store_->WriteAndWait([&](WriteSession& session) -> Status {
    auto found = session.FindCollectionByNameOrId("boards");
    if (!found) return Fail(found.error());
    found->name = "lists";
    if (auto saved = session.SaveCollection(*found); !saved) return saved;
    // Inside the transaction the new name is already visible. The failure returned next rolls the
    // rename back, so the writer must also drop whatever it remembered of "lists".
    if (auto again = session.FindCollectionByNameOrId("lists"); !again) return Fail(again.error());
    return Fail(Error::Plain("changed my mind"));
  }));
  EXPECT_FALSE(find("lists"));
  EXPECT_TRUE(find("boards"));
}

TEST_F(StoreTest, FailedQueriesCarryTheDatabaseTextAndTheStatement) {
  const std::string sql = "SELECT * FROM nowhere WHERE hash = {:hash}";
  auto row = store_->QueryRow(sql, {{"hash", "AB"}});
  ASSERT_FALSE(row);
  // The statement appears as it was written, with the placeholder and not the bound "AB".
  EXPECT_EQ(row.error().text(), "no such table: nowhere; failed query: " + sql);

  // A collection whose table lacks the column a writer filters on.
  Collection lacking;
  lacking.name = "tovrane";
  lacking.fields = {{"", "body", FieldType::kText}};
  Create(*store_, lacking);
  Status found = store_->WriteAndWait([](WriteSession& session) -> Status {
    auto collection = session.FindCollectionByNameOrId("tovrane");
    if (!collection) return Fail(collection.error());
    auto records = session.FindRecordsByFilter(*collection, "hash = {:hash}", {{"hash", "x"}});
    if (!records) return Fail(records.error());
    return {};
  });
  ASSERT_FALSE(found);
  // Shows the statement FindRecordsByFilter builds: the table name is quoted and the filter stands
  // in parentheses, which keep a filter containing OR together as one condition.
  EXPECT_EQ(found.error().text(),
            "no such column: hash; failed query: SELECT * FROM \"tovrane\" WHERE (hash = {:hash})");
}

TEST_F(StoreTest, ReadConnectionsRefuseWrites) {
  Create(*store_, TrainsCollection());
  // The table is empty, so the refusal comes from the kind of statement and not from rows that
  // would be lost.
  auto deleted = store_->QueryRows("DELETE FROM trains", {});
  ASSERT_FALSE(deleted);
  EXPECT_THAT(deleted.error().text(), HasSubstr("; failed query: DELETE FROM trains"));
}

TEST_F(StoreTest, ReadsDoNotWaitForAWriteInProgress) {
  Create(*store_, TrainsCollection());
  std::promise<void> inserted;
  std::promise<void> finish;
  // Two promises fix the order: inserted tells the test that the row is written but not committed,
  // and finish keeps the transaction open until the reader has its answer.
  store_->Write("held", [&](WriteSession& session) -> Status {
    auto done = session.Exec("INSERT INTO trains (id, hash) VALUES ('held', 'x')", {});
    inserted.set_value();
    finish.get_future().wait();
    return done;
  });
  inserted.get_future().wait();
  // The writer holds its transaction open: readers see the last committed state at once.
  auto during =
      std::async(std::launch::async, [&] { return store_->QueryRows("SELECT * FROM trains", {}); });
  ASSERT_EQ(during.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto rows = during.get();
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_TRUE(rows->empty());
  finish.set_value();
  // Queued behind the held write, so once it returns that write has been committed and its row can
  // be counted.
  ASSERT_TRUE(store_->WriteAndWait([](WriteSession&) { return Status{}; }));
  auto after = store_->QueryRows("SELECT * FROM trains", {});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), 1u);
}

TEST_F(StoreTest, ManyReadersAndQueuedWritersTogether) {
  Create(*store_, TrainsCollection());
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      // Readers keep querying until all the writes are done, so reads and commits overlap.
      // Failures are counted atomically and checked after the threads have been joined.
      while (writing.load()) {
        auto rows =
            store_->QueryRows("SELECT * FROM trains WHERE ts >= {:ts}", {{"ts", std::int64_t{0}}});
        if (!rows) ++failures;
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    // The loop index is captured by value because the work runs later, on the writer thread, when
    // i has moved on. Failures of such writes go only to the log, so the count of 50 at the end is
    // what shows that none was lost.
    store_->Write("save", [i, this](WriteSession& session) -> Status {
      auto collection = session.FindCollectionByNameOrId("trains");
      if (!collection) return Fail(collection.error());
      Record record = session.NewRecord(*collection);
      record.Set("hash", "k" + std::to_string(i));
      record.Set("ts", std::int64_t{i});
      return session.Save(record);
    });
  }
  ASSERT_TRUE(store_->WriteAndWait([](WriteSession&) { return Status{}; }));
  writing = false;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto count = store_->QueryRow("SELECT count(*) AS n FROM trains", {});
  ASSERT_TRUE(count);
  EXPECT_EQ(*count->Get("n"), Value(std::int64_t{50}));
}

// Another process's connection holding the write lock on the same file.
class ForeignLock {
 public:
  explicit ForeignLock(const std::filesystem::path& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock without changing anything. Under WAL it stops other
    // writers while readers go on.
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~ForeignLock() {
    Release();
    sqlite3_close(db_);
  }
  // Commits only when a transaction is open, which autocommit being off shows. It can therefore be
  // called repeatedly, and the destructor may follow an explicit release.
  void Release() {
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST_F(StoreTest, WritesRetryWhileTheDatabaseIsLocked) {
  Create(*store_, TrainsCollection());
  ASSERT_TRUE(store_->Close());
  std::vector<milliseconds> pauses;
  std::unique_ptr<ForeignLock> lock;
  StoreOptions options = Options();
  // With the default of 10000 ms each attempt would wait that long inside SQLite before reporting
  // the lock; 1 ms lets the retry schedule take over at once.
  options.busy_timeout_ms = 1;
  // Runs on the writer thread in place of sleeping. The test thread touches pauses only while no
  // write is running, and WriteAndWait keeps it waiting meanwhile, so the list needs no lock.
  options.retry_pause = [&](milliseconds pause) {
    pauses.push_back(pause);
    if (pauses.size() == 3) lock->Release();
  };
  store_ = OpenStore(options);
  // Taken after the store is open and the table exists, since those steps need to write as well.
  lock = std::make_unique<ForeignLock>(options.file);
  int runs = 0;
  Status saved = store_->WriteAndWait([&](WriteSession& session) {
    ++runs;
    return session.Exec("INSERT INTO trains (id, hash) VALUES ('r1', 'x')", {});
  });
  ASSERT_TRUE(saved) << saved.error().text();
  // The first three attempts fail, each followed by a pause. The third pause releases the lock, so
  // the fourth attempt succeeds.
  EXPECT_THAT(pauses, ElementsAre(milliseconds(250), milliseconds(350), milliseconds(500)));
  EXPECT_EQ(runs, 1);  // the locked attempts failed at BEGIN IMMEDIATE, before the work

  // A lock that never goes away: 9 attempts, the pauses of the schedule, the locked text.
  pauses.clear();
  // A second lock that the callback does not know. At the third pause it releases the first one
  // again, which does nothing, so this lock stays to the end.
  auto forever = std::make_unique<ForeignLock>(options.file);
  Status failed = store_->WriteAndWait([](WriteSession& session) {
    return session.Exec("INSERT INTO trains (id, hash) VALUES ('r2', 'y')", {});
  });
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().text(), HasSubstr("database is locked"));
  // Nine attempts have eight pauses between them; after 1000 ms is reached the schedule repeats
  // it.
  EXPECT_THAT(pauses, ElementsAre(milliseconds(250), milliseconds(350), milliseconds(500),
                                  milliseconds(700), milliseconds(1000), milliseconds(1000),
                                  milliseconds(1000), milliseconds(1000)));
  // Ends the foreign transaction. The single row found afterwards is 'r1', from the write that got
  // through.
  forever.reset();
  auto rows = store_->QueryRows("SELECT id FROM trains", {});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
}

// A background save kept from the write lock to the end: its work still runs once, reads what
// it needs and meets the lock at its save, so its own lines and the error are logged; nothing is
// written.
TEST_F(StoreTest, ABackgroundWriteLockedOutToTheEndRunsItsWorkAgainstTheLock) {
  Create(*store_, TrainsCollection());
  ASSERT_TRUE(SaveTrain("A", "B", "old", 1));
  ASSERT_TRUE(store_->Close());
  StoreOptions options = Options();
  options.busy_timeout_ms = 1;
  // Does not wait at all, so the whole schedule of retries passes at once.
  options.retry_pause = [](milliseconds) {};
  store_ = OpenStore(options);
  // Declared after the store was opened and destroyed when the test body ends, so it is gone
  // before TearDown closes the store.
  ForeignLock lock(options.file);
  std::vector<std::string> steps;
  ::testing::internal::CaptureStderr();
  // The lookups succeed despite the lock because WAL readers do not need it; the save is the first
  // step that does.
  store_->Write("save", [&](WriteSession& session) -> Status {
    steps.push_back("entry");
    auto collection = session.FindCollectionByNameOrId("trains");
    if (!collection) return Fail(collection.error());
    auto found = session.FindRecordsByFilter(*collection, "hash = {:hash}", {{"hash", "AB"}});
    if (!found) return Fail(found.error());
    steps.push_back("found " + std::to_string(found->size()));
    found->front().Set("body", "new");
    Status saved = session.Save(found->front());
    steps.push_back(saved ? "saved" : saved.error().text());
    return saved;
  });
  // Queued behind it, awaited: once it has an outcome, so has the save.
  EXPECT_FALSE(store_->WriteAndWait([](WriteSession&) { return Status{}; }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Exactly three steps mean that the work ran once, although the attempts to begin were repeated.
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[1], "found 1");
  EXPECT_THAT(steps[2], HasSubstr("database is locked"));
  EXPECT_THAT(err, HasSubstr("database is locked"));  // the writer thread logs the failure
  lock.Release();
  auto rows = store_->QueryRows("SELECT body FROM trains", {});
  ASSERT_TRUE(rows);
  EXPECT_EQ(Text(rows->front(), "body"), "old");
}

TEST_F(StoreTest, ClosingEndsTheRetriesOfAWriteThatMeetsALock) {
  Create(*store_, TrainsCollection());
  ASSERT_TRUE(store_->Close());
  std::atomic<int> pauses = 0;
  StoreOptions options = Options();
  options.busy_timeout_ms = 1;
  // Counts the pauses without waiting. The counter is atomic because the writer thread raises it.
  options.retry_pause = [&](milliseconds) { ++pauses; };
  store_ = OpenStore(options);
  ForeignLock lock(options.file);
  ::testing::internal::CaptureStderr();
  store_->Write("locked", [](WriteSession& session) {
    return session.Exec("INSERT INTO trains (id, hash) VALUES ('r1', 'x')", {});
  });
  // Close waits for the queued write, whose outcome here is the locked error. Were the schedule
  // played to its end, the counter would reach eight.
  ASSERT_TRUE(store_->Close());
  const std::string err = ::testing::internal::GetCapturedStderr();
  // At most the pause already under way when the store closed; not the eight of the schedule.
  EXPECT_LE(pauses.load(), 1);
  EXPECT_THAT(err, HasSubstr("database is locked"));
}

TEST_F(StoreTest, AFailedWriteRollsBackIsNotRetriedAndIsLoggedOnce) {
  Create(*store_, TrainsCollection());
  int runs = 0;
  ::testing::internal::CaptureStderr();
  store_->Write("failing", [&](WriteSession& session) -> Status {
    ++runs;
    // The insert succeeds before the work fails, so the empty table checked at the end shows a
    // rollback and not merely a write that did nothing.
    if (auto done = session.Exec("INSERT INTO trains (id, hash) VALUES ('r1', 'x')", {}); !done) {
      return done;
    }
    return Fail(Error::Plain("constraint broken: zq81"));
  });
  // Waits until the failing write is finished and logged. Its own success shows that the writer
  // goes on after a failure.
  ASSERT_TRUE(store_->WriteAndWait([](WriteSession&) { return Status{}; }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(runs, 1);
  std::size_t count = 0;
  // Counts the marker by searching on from just behind each hit, so a failure logged twice would
  // give 2.
  for (std::size_t at = err.find("zq81"); at != std::string::npos; at = err.find("zq81", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << err;
  auto rows = store_->QueryRows("SELECT id FROM trains", {});
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_F(StoreTest, WritesQueuedTogetherShareOneCommitAndAFailingOneUndoesOnlyItself) {
  Create(*store_, TrainsCollection());
  std::promise<void> gate;
  // A std::function must be copyable and a std::future is not, so the work holds a copy of a
  // shared_future instead.
  std::shared_future<void> opened = gate.get_future().share();
  store_->Write("gate", [opened](WriteSession&) {
    opened.wait();
    return Status{};
  });
  // Queued while the gate holds the writer, so they run together once it opens. Each one also
  // counts the rows a reader sees: inside one transaction none of them is committed yet.
  std::vector<std::int64_t> seen(8, -1);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 8; ++i) {
    store_->Write("save", [this, i, &seen](WriteSession& session) -> Status {
      // A pooled read connection sees committed rows only. The starting value of -1 stays in place
      // if the query fails, which differs from a true count of 0.
      auto count = store_->QueryRow("SELECT count(*) AS n FROM trains", {});
      if (count) seen[i] = std::get<std::int64_t>(*count->Get("n"));
      if (auto done = session.Exec("INSERT INTO trains (id) VALUES ({:id})",
                                   {{"id", "r" + std::to_string(i)}});
          !done) {
        return done;
      }
      // Fails after its insert, so r3 has to be undone while its neighbours in the same
      // transaction are kept.
      if (i == 3) return Fail(Error::Plain("constraint broken: zq82"));
      return Status{};
    });
  }
  // WriteAndWait blocks its caller, and this thread still has to open the gate, so the waiting
  // write is queued from a thread of its own.
  std::thread waiter([&] {
    Status waited = store_->WriteAndWait([](WriteSession& session) -> Status {
      auto done = session.Exec("INSERT INTO trains (id) VALUES ('w')", {});
      if (!done) return Fail(done.error());
      return Status{};
    });
    EXPECT_TRUE(waited) << waited.error().text();
  });
  std::this_thread::sleep_for(milliseconds(50));  // lets the waiter's write queue behind them
  gate.set_value();
  // The waiter's write was queued to run last, so after the join the saves have finished and seen
  // can be read without a lock.
  waiter.join();
  const std::string err = ::testing::internal::GetCapturedStderr();

  auto rows = store_->QueryRows("SELECT id FROM trains ORDER BY id", {});
  ASSERT_TRUE(rows);
  std::vector<std::string> ids;
  for (const Row& row : *rows) ids.push_back(std::get<std::string>(*row.Get("id")));
  EXPECT_THAT(ids, ElementsAre("r0", "r1", "r2", "r4", "r5", "r6", "r7", "w"));
  // The last save saw no rows although others had inserted before it. With a commit for each write
  // it would have seen 6: r0 to r6 without r3.
  EXPECT_EQ(seen.back(), 0) << "the queued saves were committed one by one";
  std::size_t count = 0;
  for (std::size_t at = err.find("zq82"); at != std::string::npos; at = err.find("zq82", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << err;
}

TEST_F(StoreTest, UpdatingARecordWhoseRowIsGoneFails) {
  Create(*store_, TrainsCollection());
  ASSERT_TRUE(SaveTrain("A", "B", "body", 1));
  Status saved = store_->WriteAndWait([](WriteSession& session) -> Status {
    auto collection = session.FindCollectionByNameOrId("trains");
    if (!collection) return Fail(collection.error());
    // An empty filter matches all records.
    auto found = session.FindRecordsByFilter(*collection, "", {});
    if (!found) return Fail(found.error());
    // The row goes after its record was loaded, so Save takes the record as an existing one and
    // tries to update a row that is no longer there. It has to report this instead of passing over
    // an update that changed nothing.
    if (auto gone = session.Exec("DELETE FROM trains", {}); !gone) return gone;
    return session.Save(found->front());
  });
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().text(), HasSubstr("no longer exists"));
}

TEST_F(StoreTest, WritesCannotWaitForThemselvesAndCloseFinishesQueuedWork) {
  Create(*store_, TrainsCollection());
  // Starts as a success, so the failure checked later must have come from the nested call.
  Status nested;
  store_->Write("outer", [&](WriteSession&) {
    // The writer thread is busy with this very work, so a nested write it waited for could not
    // start. The call has to fail at once, or Close below would hang.
    nested = store_->WriteAndWait([](WriteSession&) { return Status{}; });
    return Status{};
  });
  for (int i = 0; i < 20; ++i) {
    store_->Write("save", [i](WriteSession& session) {
      return session.Exec("INSERT INTO trains (id) VALUES ({:id})",
                          {{"id", "r" + std::to_string(i)}});
    });
  }
  // Returns only after the queued work is finished, which also makes nested readable here without
  // a lock.
  ASSERT_TRUE(store_->Close());
  EXPECT_FALSE(nested);
  // A closed store refuses new writes instead of queueing work that no thread would run.
  EXPECT_FALSE(store_->WriteAndWait([](WriteSession&) { return Status{}; }));
  // A fresh store reads the file again, so the count of 20 shows what was really committed before
  // the close.
  store_ = OpenStore(Options());
  auto count = store_->QueryRow("SELECT count(*) AS n FROM trains", {});
  ASSERT_TRUE(count);
  EXPECT_EQ(*count->Get("n"), Value(std::int64_t{20}));
}

TEST_F(StoreTest, DevelopmentModePrintsStatementsWithTheirValuesButNoSecrets) {
  Create(*store_, TrainsCollection());
  ASSERT_TRUE(store_->Close());
  StoreOptions options = Options();
  options.dev = true;
  // The output is captured only after the store is open, so the statements run while opening it do
  // not come before the line that the pattern's ^ expects first.
  store_ = OpenStore(options);
  ::testing::internal::CaptureStdout();
  auto row = store_->QueryRow("SELECT * FROM trains WHERE hash = {:hash} and ts >= {:ts}",
                              {{"hash", "it's"}, {"ts", std::int64_t{1700000000}}});
  auto hidden = store_->QueryRow("SELECT * FROM trains WHERE hash = {:passwordHash}",
                                 {{"passwordHash", "s3cret-value"}});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(row);
  EXPECT_TRUE(std::regex_search(
      out,
      std::regex(
          R"(^\[[0-9]+\.00ms\] SELECT \* FROM trains WHERE hash = 'it''s' and ts >= 1700000000\n)")))
      << out;
  EXPECT_THAT(out, HasSubstr("WHERE hash = '***'\n"));
  EXPECT_THAT(out, Not(HasSubstr("s3cret-value")));
}

}  // namespace
}  // namespace platform::store
