/*
 * Tests making, naming, listing and pruning backups of a live SQLite database, then the class that
 * does this by settings and a clock. The fixture keeps a record store open on data.db in a
 * directory of its own, so the copies are taken from a database in use. Results are read back
 * through the names in the backup directory, or through a separate connection that counts rows.
 * Times are fixed points or come from a manual clock, which makes the expected file names exact.
 * The scheduled test moves that clock only while the scheduler sleeps, so no check is skipped or
 * still running when the files are compared.
 */
#include "platform/host/backups.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/base/manual_clock.h"
#include "platform/store/record_store.h"

namespace platform::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// 2026-12-22 at h:m:s UTC.
Clock::TimePoint Utc(int h, int m, int s = 0) {
  return sys_days{year{2026} / 12 / 22} + hours(h) + minutes(m) + seconds(s);
}

// The number of rows of `table` in the database file `file`, read on a connection of its own.
int CountRows(const fs::path& file, const std::string& table) {
  sqlite3* db = nullptr;
  // Stays -1 when opening, preparing or stepping fails, so an unreadable copy is not mistaken for
  // an empty table.
  int count = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "SELECT count(*) FROM \"" + table + "\"";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      count = sqlite3_column_int(stmt, 0);
    }
    // The statement must go before the connection: sqlite3_close refuses with SQLITE_BUSY while
    // one is open. Finalizing the null left by a failed prepare does nothing.
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return count;
}

// Keeps the order of the paths, so comparing the result of ListBackups also checks its
// newest-first order.
std::vector<std::string> Names(const std::vector<fs::path>& paths) {
  std::vector<std::string> names;
  for (const fs::path& p : paths) names.push_back(p.filename().string());
  return names;
}

// The one byte written is no database: tests that use such files depend on names alone. The
// temporary stream closes the file before the function returns.
void Touch(const fs::path& path) { std::ofstream(path) << "x"; }

// A data.db open in a record store (WAL, as the host keeps it), with a table `t` of rows.
class BackupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time apart; remove_all clears
    // what an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() /
           ("tovrane_backups_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    store::StoreOptions options;
    options.file = data_file();
    auto opened = store::RecordStore::Open(options);
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = std::move(*opened);
    ASSERT_TRUE(store_->WriteAndWait(
        [](store::WriteSession& s) { return s.Exec("CREATE TABLE t (n INTEGER, pad TEXT)", {}); }));
    AddRows(100);
  }
  void TearDown() override {
    // Closed before its files are removed. The pointer is null when opening failed, since TearDown
    // runs even after a failed assertion in SetUp.
    if (store_) (void)store_->Close();
    fs::remove_all(dir_);
  }

  fs::path data_file() const { return dir_ / "data.db"; }
  // SetUp does not create this directory: a test that places files in it must do so first, while a
  // backup makes it itself.
  fs::path backups_dir() const { return dir_ / "backups"; }

  // Adds all n rows in one write callback, which the snapshot test counts on as a unit. The values
  // of n start at 0 in each call, so they repeat between calls. A failed assertion here leaves
  // only this function, not the calling test.
  void AddRows(int n) {
    ASSERT_TRUE(store_->WriteAndWait([n](store::WriteSession& s) -> Status {
      for (int i = 0; i < n; ++i) {
        if (auto done = s.Exec("INSERT INTO t (n, pad) VALUES ({:n}, {:pad})",
                               {{"n", std::int64_t{i}}, {"pad", std::string(500, 'p')}});
            !done) {
          return done;
        }
      }
      return {};
    }));
  }

  fs::path dir_;
  std::unique_ptr<store::RecordStore> store_;
};

TEST(BackupNames, StampedInUtcAndRecognisedStrictly) {
  // The fraction is cut off, not rounded: 03:04:05.900 is stamped 030405.
  EXPECT_EQ(BackupFileName(Utc(3, 4, 5) + milliseconds(900)), "data_20261222T030405Z.db");
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"data_20261222T030405Z.db", true},     {"data_20261222T030405Z_2.db", true},
      {"data_20261222T030405Z_12.db", true},  {"data_20261222T030405Z_0.db", false},
      {"data_20261222T030405Z_.db", false},   {"data_20261222T030405Z.db.tmp", false},
      {"data_20261222T0304Z.db", false},      {"data_2026122xT030405Z.db", false},
      {"logs_20261222T030405Z.db", false},    {"data.db", false},
      {"data_20261222T030405Z_2x.db", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsBackupFileName(c.name), c.ok) << c.name;
}

TEST_F(BackupsTest, CopyIsACompleteDatabaseForTheOwnerOnly) {
  auto made = BackUpDatabase(data_file(), backups_dir(), Utc(3, 0));
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->filename(), "data_20261222T030000Z.db");
  // The 100 rows may still be in the write-ahead log, so a copy of the main file alone could lack
  // them.
  EXPECT_EQ(CountRows(*made, "t"), 100);
  struct stat info {};
  ASSERT_EQ(::stat(made->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(backups_dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Nothing but the backup is left behind.
  EXPECT_EQ(Names(*ListBackups(backups_dir())), std::vector<std::string>{made->filename()});
  // Counts raw directory entries, because ListBackups would pass over a leftover temporary or
  // journal file.
  EXPECT_EQ(std::distance(fs::directory_iterator(backups_dir()), fs::directory_iterator()), 1);

  // A second backup in the same second gets a name of its own.
  auto again = BackUpDatabase(data_file(), backups_dir(), Utc(3, 0));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->filename(), "data_20261222T030000Z_2.db");
  // After the older ones of that second are pruned the next one still sorts newest.
  ASSERT_TRUE(PruneBackups(backups_dir(), 1));
  // Pruning to one left only the _2 file, so the name without a suffix is free again. Taking it
  // would sort the new copy below _2; the expected suffix is therefore _3.
  auto third = BackUpDatabase(data_file(), backups_dir(), Utc(3, 0));
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(third->filename(), "data_20261222T030000Z_3.db");
  EXPECT_EQ(ListBackups(backups_dir())->front(), *third);
}

TEST_F(BackupsTest, CopyIsOneSnapshotWhileTheWriterKeepsWriting) {
  AddRows(4000);  // some megabytes: the copy takes many steps
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done) AddRows(10);
  });
  auto made = BackUpDatabase(data_file(), backups_dir(), Utc(3, 0));
  done = true;
  // Joined before any assertion that can return: destroying a thread that is still joinable ends
  // the process, and the writer uses locals of this test.
  writer.join();
  ASSERT_TRUE(made) << made.error().text();
  const int rows = CountRows(*made, "t");
  EXPECT_GE(rows, 100);
  // The table holds 100 + 4000 rows before the writer adds tens, so a whole snapshot has 4100,
  // 4110 and so on; 4105 would be a batch cut in half.
  EXPECT_EQ(rows % 10, 0) << "a batch of the writer was copied in part";
}

TEST_F(BackupsTest, FailuresLeaveNoFile) {
  EXPECT_FALSE(BackUpDatabase(dir_ / "missing.db", backups_dir(), Utc(3, 0)));
  const std::atomic<bool> cancelled{true};
  auto made = BackUpDatabase(data_file(), backups_dir(), Utc(3, 0), &cancelled);
  ASSERT_FALSE(made);
  // The iterator throws on a missing directory, so this also needs the failed calls to have
  // created it, though they leave it empty.
  EXPECT_EQ(std::distance(fs::directory_iterator(backups_dir()), fs::directory_iterator()), 0);
  // A file in the way of the backup directory.
  Touch(dir_ / "blocked");
  EXPECT_FALSE(BackUpDatabase(data_file(), dir_ / "blocked", Utc(3, 0)));
}

TEST_F(BackupsTest, PruneKeepsTheNewestAndTouchesNothingElse) {
  fs::create_directories(backups_dir());
  for (const char* name :
       {"data_20261220T030000Z.db", "data_20261221T030000Z.db", "data_20261221T030000Z_2.db",
        "data_20261221T030000Z_10.db", "data_20261222T030000Z.db", "notes.txt",
        "data_20261201T000000Z.db.tmp"}) {
    Touch(backups_dir() / name);
  }
  // Suffixes compare as numbers: 10 is newer than 2, although "_10" comes before "_2" as text. The
  // name without a suffix is the oldest of its second.
  EXPECT_EQ(Names(*ListBackups(backups_dir())),
            (std::vector<std::string>{"data_20261222T030000Z.db", "data_20261221T030000Z_10.db",
                                      "data_20261221T030000Z_2.db", "data_20261221T030000Z.db",
                                      "data_20261220T030000Z.db"}));
  ASSERT_TRUE(PruneBackups(backups_dir(), 2));
  EXPECT_EQ(Names(*ListBackups(backups_dir())),
            (std::vector<std::string>{"data_20261222T030000Z.db", "data_20261221T030000Z_10.db"}));
  EXPECT_TRUE(fs::exists(backups_dir() / "notes.txt"));
  // Pruning by itself leaves temporary files alone; making a backup through Backups is what clears
  // them.
  EXPECT_TRUE(fs::exists(backups_dir() / "data_20261201T000000Z.db.tmp"));
  ASSERT_TRUE(PruneBackups(backups_dir(), 0));  // the newest is always kept
  EXPECT_EQ(ListBackups(backups_dir())->size(), 1u);
  // A directory that does not exist lists as empty, not as a failure.
  EXPECT_TRUE(ListBackups(dir_ / "none")->empty());
}

// Runs the job on the calling thread, so a scheduler check ends only after its backup has.
// StepMinutes relies on this.
void RunInLine(std::function<void()> job) { job(); }

// Moves the clock onto each whole minute up to `last`, letting the scheduler finish each check.
void StepMinutes(ManualClock& clock, Clock::TimePoint last) {
  for (;;) {
    // Waiting for the next sleep is what proves that the previous check is over. With `last` at
    // 03:05, the clock is set to 03:05, the following wake-up at 03:06 is seen, and the loop
    // returns without moving there.
    const auto next = clock.WaitForSleeper();
    ASSERT_TRUE(next) << "the scheduler stopped sleeping";
    if (*next > last) return;
    clock.Set(*next);
  }
}

TEST_F(BackupsTest, ScheduledBackupsFollowTheCurrentSettings) {
  ManualClock clock(Utc(2, 58, 30));
  Settings settings;
  SettingsData data = settings.Get();
  // Matches the even minutes of hour 3, so the steps up to 03:05 make three backups, one more than
  // is kept.
  data.backups_cron = "*/2 3 * * *";
  data.backups_max_keep = 2;
  settings.Set(data);
  Backups backups(data_file(), backups_dir(), settings, clock);
  {
    // The inner scope destroys the scheduler before the clock and backups it uses, and before
    // RunIfDue is called directly below.
    cron::Scheduler scheduler(seconds(60), seconds(0), clock, RunInLine);
    ASSERT_TRUE(backups.Schedule(scheduler));
    scheduler.Start();
    StepMinutes(clock, Utc(3, 5));
    // 03:00, 03:02, 03:04 were made; the newest two kept.
    EXPECT_EQ(Names(*ListBackups(backups_dir())),
              (std::vector<std::string>{"data_20261222T030400Z.db", "data_20261222T030200Z.db"}));

    // A changed schedule counts from the next minute; an empty one makes none.
    data.backups_cron = "7 3 * * *";
    // The job is not scheduled again: it picks up the new expression from the settings. The
    // scheduler is asleep here, so no check sees the change halfway.
    settings.Set(data);
    StepMinutes(clock, Utc(3, 7));
    EXPECT_EQ(ListBackups(backups_dir())->front().filename(), "data_20261222T030700Z.db");
    data.backups_cron = "";
    settings.Set(data);
    StepMinutes(clock, Utc(4, 0));
    EXPECT_EQ(ListBackups(backups_dir())->front().filename(), "data_20261222T030700Z.db");
  }
  // A schedule that does not parse makes none either and does not stop the job.
  data.backups_cron = "bad";
  settings.Set(data);
  backups.RunIfDue();
  // The two left are those of 03:07 and 03:04.
  EXPECT_EQ(ListBackups(backups_dir())->size(), 2u);
}

TEST_F(BackupsTest, ABackupMadeAfterTheClockWasSetBackIsKept) {
  ManualClock clock(Utc(3, 0));
  Settings settings;
  SettingsData data = settings.Get();
  data.backups_max_keep = 2;
  settings.Set(data);
  Backups backups(data_file(), backups_dir(), settings, clock);
  ASSERT_TRUE(backups.RunNow());
  ASSERT_TRUE(backups.RunNow());
  // Its name sorts before the two made an hour "later"; it is still the one that stays.
  clock.Set(Utc(2, 0));
  auto made = backups.RunNow();
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(fs::exists(*made)) << *made;
  // By name alone, keeping two would drop the 02:00 copy just made. Instead the older 03:00 file
  // goes, and the limit of two still holds.
  EXPECT_EQ(Names(*ListBackups(backups_dir())),
            (std::vector<std::string>{"data_20261222T030000Z_2.db", made->filename()}));
}

TEST_F(BackupsTest, RunNowPrunesAndStopsWithTheHost) {
  ManualClock clock(Utc(3, 0));
  Settings settings;
  SettingsData data = settings.Get();
  data.backups_max_keep = 1;
  settings.Set(data);
  Backups backups(data_file(), backups_dir(), settings, clock);
  ASSERT_TRUE(backups.RunNow());
  clock.Advance(minutes(1));
  auto second = backups.RunNow();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(Names(*ListBackups(backups_dir())), std::vector<std::string>{second->filename()});
  backups.Stop();
  // Stopping again must be harmless, and the stop is final: later calls make no backup.
  backups.Stop();
  EXPECT_FALSE(backups.RunNow());
  data.backups_cron = "* * * * *";
  settings.Set(data);
  // Every minute matches the new expression, so at 03:02 the schedule itself gives RunIfDue no
  // reason to skip.
  clock.Advance(minutes(1));
  backups.RunIfDue();
  EXPECT_EQ(ListBackups(backups_dir())->size(), 1u);
}

TEST_F(BackupsTest, ABackupRemovesTheCopiesThatAKilledProcessLeft) {
  // A process killed in the middle of a copy leaves its temporary file, with the journal the
  // copy was being written with; each is as large as the database.
  fs::create_directories(backups_dir());
  const std::vector<std::string> unfinished = {
      "data_20261220T030000Z.db.tmp", "data_20261220T030000Z.db.tmp-journal",
      "data_20261221T030000Z_2.db.tmp", "data_20261221T030000Z_2.db.tmp-wal"};
  for (const std::string& name : unfinished) Touch(backups_dir() / name);
  // Files that no backup made stay.
  const std::vector<std::string> others = {"notes.tmp", "data_2026.db.tmp", "data.db.tmp-journal"};
  // Each of these misses the pattern in one way: no backup name at all, a stamp that is too short,
  // or no stamp.
  for (const std::string& name : others) Touch(backups_dir() / name);
  Settings settings;
  ManualClock clock(Utc(3, 0));
  Backups backups(data_file(), backups_dir(), settings, clock);
  // One call both clears the unfinished copies and makes a complete new one, whose rows are
  // counted at the end.
  auto made = backups.RunNow();
  ASSERT_TRUE(made) << made.error().text();
  for (const std::string& name : unfinished) EXPECT_FALSE(fs::exists(backups_dir() / name)) << name;
  for (const std::string& name : others) EXPECT_TRUE(fs::exists(backups_dir() / name)) << name;
  EXPECT_EQ(CountRows(*made, "t"), 100);
}

}  // namespace
}  // namespace platform::host
