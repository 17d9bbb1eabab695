/*
 * Runs the daily removal of old log entries against database files in a temporary directory. The
 * fixture opens and migrates both databases, the test inserts rows of chosen ages, and a manual
 * clock takes the scheduler past midnight. That clock only decides when the job fires: LogStore
 * takes its cutoff from DefaultClock, so the rows are dated from the present time.
 */
#include "platform/host/log_upkeep.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/base/manual_clock.h"
#include "platform/base/time_format.h"
#include "platform/host/migrations.h"
#include "platform/host/services.h"

namespace platform::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

void RunInLine(std::function<void()> job) { job(); }

// logs.db (and the data.db that the migrations need) brought up to date, removed afterwards.
class LogUpkeepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("tovrane_log_upkeep_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    store::StoreOptions data_options;
    data_options.file = dir_ / "data.db";
    auto data = store::RecordStore::Open(data_options);
    ASSERT_TRUE(data) << data.error().text();
    data_ = std::move(*data);
    store::StoreOptions log_options;
    log_options.file = dir_ / "logs.db";
    log_options.collections_table = false;
    auto logs = store::RecordStore::Open(log_options);
    ASSERT_TRUE(logs) << logs.error().text();
    logs_ = std::move(*logs);
    // MigrateHostTables reaches data.db through services_.store, so this is set before the call.
    services_.store = data_.get();
    services_.settings = &settings_;
    ASSERT_TRUE(MigrateHostTables(services_, *logs_));
  }
  void TearDown() override {
    // A failed assertion in SetUp can leave either store null.
    if (data_) (void)data_->Close();
    if (logs_) (void)logs_->Close();
    fs::remove_all(dir_);
  }

  // `created` goes through RecordTime like the cutoff in DeleteExpired, because the delete
  // compares the two as text.
  void AddEntry(const std::string& id, Clock::TimePoint created) {
    ASSERT_TRUE(logs_->WriteAndWait([&](store::WriteSession& s) {
      return s.Exec(
          "INSERT INTO _logs (id, level, message, data, created, updated) VALUES ({:id}, 4, "
          "'GET /x', '{}', {:at}, {:at})",
          {{"id", id}, {"at", RecordTime(created)}});
    }));
  }
  std::vector<std::string> Ids() {
    std::vector<std::string> ids;
    auto rows = logs_->QueryRows("SELECT id FROM _logs ORDER BY id", {});
    EXPECT_TRUE(rows);
    for (const store::Row& row : *rows) {
      ids.push_back(std::get<std::string>(*row.Get("id")));
    }
    return ids;
  }

  fs::path dir_;
  std::unique_ptr<store::RecordStore> data_;
  std::unique_ptr<store::RecordStore> logs_;
  Settings settings_;
  HostServices services_;
};

TEST_F(LogUpkeepTest, DailyJobRemovesEntriesPastTheRetention) {
  const auto now = system_clock::now();
  AddEntry("fresh", now - hours(1));
  // The test rests on a default logs_max_days of 5: this row is an hour newer than the cutoff, the
  // next an hour older.
  AddEntry("keptjustinside", now - days(5) + hours(1));
  AddEntry("old", now - days(5) - hours(1));
  AddEntry("ancient", now - days(400));
  LogStore logs(*logs_, settings_);

  // The host's scheduler runs the job at midnight UTC only.
  ManualClock clock(sys_days{year{2026} / 12 / 22} + hours(23) + minutes(58));
  cron::Scheduler scheduler(seconds(60), seconds(0), clock, RunInLine);
  ASSERT_TRUE(ScheduleLogUpkeep(scheduler, logs));
  scheduler.Start();
  // Each step sets the clock to the time the scheduler sleeps until; waiting for the next sleeper
  // lets that tick finish before the rows are counted.
  clock.Set(*clock.WaitForSleeper());  // 23:59
  ASSERT_TRUE(clock.WaitForSleeper());
  EXPECT_EQ(Ids().size(), 4u);
  clock.Set(*clock.WaitForSleeper());  // 00:00
  ASSERT_TRUE(clock.WaitForSleeper());
  EXPECT_EQ(Ids(), (std::vector<std::string>{"fresh", "keptjustinside"}));

  // A retention of 0 keeps nothing.
  SettingsData none = settings_.Get();
  // With 0 days the cutoff is the present moment, so the hour-old row goes too.
  none.logs_max_days = 0;
  settings_.Set(none);
  RemoveExpiredLogs(logs);
  EXPECT_TRUE(Ids().empty());
}

}  // namespace
}  // namespace platform::host
