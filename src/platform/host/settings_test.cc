#include "platform/host/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/manual_clock.h"
#include "platform/base/time_format.h"
#include "platform/host/backups.h"
#include "platform/host/log_store.h"
#include "platform/host/migrations.h"
#include "platform/host/services.h"

namespace platform::host {
namespace {

const char* kKeyEnv = "TOVRANE_SETTINGS_TEST_KEY";

// A data directory with data.db and logs.db brought up to date, removed afterwards.
class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tovrane_settings_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    store::StoreOptions options;
    options.file = dir_ / "data.db";
    auto data = store::RecordStore::Open(options);
    ASSERT_TRUE(data) << data.error().text();
    data_ = std::move(*data);
    store::StoreOptions log_options;
    log_options.file = dir_ / "logs.db";
    log_options.collections_table = false;
    auto logs = store::RecordStore::Open(log_options);
    ASSERT_TRUE(logs) << logs.error().text();
    logs_ = std::move(*logs);
    services_.store = data_.get();
    services_.settings = &settings_;
    auto migrated = MigrateHostTables(services_, *logs_);
    ASSERT_TRUE(migrated) << migrated.error().text();
    ::setenv(kKeyEnv, std::string(32, 'k').c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(kKeyEnv);
    if (data_) (void)data_->Close();
    if (logs_) (void)logs_->Close();
    std::filesystem::remove_all(dir_);
  }

  std::string StoredText() {
    auto row = data_->QueryRow("SELECT value FROM _params WHERE id = 'settings'", {});
    EXPECT_TRUE(row) << row.error().text();
    return row ? std::get<std::string>(*row->Get("value")) : "";
  }

  std::filesystem::path dir_;
  std::unique_ptr<store::RecordStore> data_;
  std::unique_ptr<store::RecordStore> logs_;
  Settings settings_;
  HostServices services_;
};

TEST_F(SettingsStoreTest, NewInstallSavesDefaultsWithRandomSecretsThatLoadAgain) {
  ASSERT_TRUE(settings_.Load(*data_, ""));
  const SettingsData first = settings_.Get();
  EXPECT_EQ(first.logs_max_days, 5);
  EXPECT_TRUE(first.logs_log_ip);
  EXPECT_EQ(first.backups_max_keep, 3);
  EXPECT_EQ(first.admin_token_secret.size(), 64u);
  EXPECT_NE(first.admin_token_secret, first.user_token_secret);

  Settings again;
  ASSERT_TRUE(again.Load(*data_, ""));
  EXPECT_EQ(again.Get().admin_token_secret, first.admin_token_secret);

  SettingsData changed = first;
  changed.logs_max_days = 0;
  changed.backups_cron = "0 3 * * *";
  settings_.Set(changed);
  ASSERT_TRUE(settings_.Save(*data_, ""));
  ASSERT_TRUE(again.Load(*data_, ""));
  EXPECT_EQ(again.Get().logs_max_days, 0);
  EXPECT_EQ(again.Get().backups_cron, "0 3 * * *");
}

TEST_F(SettingsStoreTest, EncipheredSettingsNeedTheirKey) {
  ASSERT_TRUE(settings_.Load(*data_, kKeyEnv));
  const std::string secret = settings_.Get().admin_token_secret;
  EXPECT_EQ(StoredText().find(secret), std::string::npos);  // never stored in the clear

  Settings same_key;
  ASSERT_TRUE(same_key.Load(*data_, kKeyEnv));
  EXPECT_EQ(same_key.Get().admin_token_secret, secret);

  // Without the key, with another key, or with a key of the wrong size the load fails and the
  // defaults stay in memory.
  Settings other;
  EXPECT_FALSE(other.Load(*data_, ""));
  EXPECT_NE(other.Get().admin_token_secret, secret);
  EXPECT_EQ(other.Get().logs_max_days, 5);
  ::setenv(kKeyEnv, std::string(32, 'j').c_str(), 1);
  EXPECT_FALSE(other.Load(*data_, kKeyEnv));
  ::setenv(kKeyEnv, "short", 1);
  EXPECT_FALSE(other.Load(*data_, kKeyEnv));
}

// Settings that a start could not read are not replaced by its defaults: a save is refused and
// the stored document stays, to be read again by a start that has the key.
TEST_F(SettingsStoreTest, UnreadableStoredSettingsAreNotOverwritten) {
  ASSERT_TRUE(settings_.Load(*data_, kKeyEnv));
  SettingsData kept = settings_.Get();
  kept.backups_cron = "0 3 * * *";
  settings_.Set(kept);
  ASSERT_TRUE(settings_.Save(*data_, kKeyEnv));
  const std::string stored = StoredText();

  Settings without_key;
  EXPECT_FALSE(without_key.Load(*data_, ""));
  SettingsData changed = without_key.Get();
  changed.logs_max_days = 6;
  without_key.Set(changed);
  const Status saved = without_key.Save(*data_, "");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().status(), 400);
  EXPECT_NE(saved.error().text().find("--encryptionEnv"), std::string::npos);
  EXPECT_EQ(StoredText(), stored);

  Settings with_key;
  ASSERT_TRUE(with_key.Load(*data_, kKeyEnv));
  EXPECT_EQ(with_key.Get().backups_cron, "0 3 * * *");
  EXPECT_EQ(with_key.Get().admin_token_secret, kept.admin_token_secret);
  // Read once, the same object saves again.
  ASSERT_TRUE(without_key.Load(*data_, kKeyEnv));
  EXPECT_TRUE(without_key.Save(*data_, kKeyEnv));
}

// A start without the key runs on the default retention (5 days, 3 backups). What the stored
// settings keep longer is still there for the next start that reads them.
TEST_F(SettingsStoreTest, UnreadableSettingsRemoveNoLogEntriesOrBackups) {
  ASSERT_TRUE(settings_.Load(*data_, kKeyEnv));
  SettingsData stored = settings_.Get();
  stored.logs_max_days = 7;
  stored.backups_max_keep = 10;
  settings_.Set(stored);
  ASSERT_TRUE(settings_.Save(*data_, kKeyEnv));
  const auto now = std::chrono::system_clock::now();
  for (int days : {6, 10}) {
    ASSERT_TRUE(logs_->WriteAndWait([&](store::WriteSession& s) {
      return s.Exec(
          "INSERT INTO _logs (id, level, message, data, created, updated) VALUES ({:id}, 8, "
          "'GET /x', '{}', {:at}, {:at})",
          {{"id", "days" + std::to_string(days)},
           {"at", RecordTime(now - std::chrono::days(days))}});
    }));
  }
  const auto ids = [this] {
    std::vector<std::string> out;
    auto rows = logs_->QueryRows("SELECT id FROM _logs ORDER BY id", {});
    for (const store::Row& row : *rows) out.push_back(std::get<std::string>(*row.Get("id")));
    return out;
  };

  Settings without_key;
  ASSERT_FALSE(without_key.Load(*data_, ""));
  ASSERT_EQ(without_key.Get().logs_max_days, 5);
  LogStore logs(*logs_, without_key);
  ASSERT_TRUE(logs.DeleteExpired());
  EXPECT_EQ(ids(), (std::vector<std::string>{"days10", "days6"}));
  ManualClock clock(now);
  Backups backups(dir_ / "data.db", dir_ / "backups", without_key, clock);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(backups.RunNow());
    clock.Advance(std::chrono::minutes(1));
  }
  EXPECT_EQ(ListBackups(dir_ / "backups")->size(), 5u);
  backups.Stop();

  // Read with the key, the stored retention applies again.
  ASSERT_TRUE(without_key.Load(*data_, kKeyEnv));
  ASSERT_TRUE(logs.DeleteExpired());
  EXPECT_EQ(ids(), std::vector<std::string>{"days6"});
}

// Settings first saved without a key (an `admin` command run before the first enciphered start)
// are read by a start with the key and enciphered then; from there on the key is needed.
TEST_F(SettingsStoreTest, SettingsKeptInTheClearAreEncipheredByAStartWithTheKey) {
  ASSERT_TRUE(settings_.Load(*data_, ""));
  SettingsData kept = settings_.Get();
  kept.backups_cron = "0 3 * * *";
  settings_.Set(kept);
  ASSERT_TRUE(settings_.Save(*data_, ""));

  Settings with_key;
  ASSERT_TRUE(with_key.Load(*data_, kKeyEnv));
  EXPECT_EQ(with_key.Get().backups_cron, "0 3 * * *");
  EXPECT_EQ(with_key.Get().admin_token_secret, kept.admin_token_secret);
  EXPECT_EQ(StoredText().find(kept.admin_token_secret), std::string::npos);
  EXPECT_TRUE(with_key.Save(*data_, kKeyEnv));

  Settings without_key;
  EXPECT_FALSE(without_key.Load(*data_, ""));
  Settings again;
  ASSERT_TRUE(again.Load(*data_, kKeyEnv));
  EXPECT_EQ(again.Get().admin_token_secret, kept.admin_token_secret);
}

TEST_F(SettingsStoreTest, MalformedStoredDocumentFailsTheLoad) {
  for (const char* text :
       {"not json", "[1]", "{\"logs\":{\"maxDays\":\"five\"}}", "{\"logs\":{\"maxDays\":-1}}"}) {
    ASSERT_TRUE(data_->WriteAndWait([text](store::WriteSession& session) {
      return session.Exec(
          "INSERT INTO _params (id, value) VALUES ('settings', {:v}) ON CONFLICT(id) DO UPDATE "
          "SET value = excluded.value",
          {{"v", std::string(text)}});
    }));
    EXPECT_FALSE(settings_.Load(*data_, "")) << text;
    EXPECT_EQ(settings_.Get().logs_max_days, 5) << text;
  }
}

TEST_F(SettingsStoreTest, MigrationsRunOnce) {
  ASSERT_TRUE(MigrateHostTables(services_, *logs_));
  auto applied = data_->QueryRows("SELECT file FROM _migrations", {});
  ASSERT_TRUE(applied);
  const std::size_t count = applied->size();
  ASSERT_TRUE(MigrateHostTables(services_, *logs_));
  EXPECT_EQ(data_->QueryRows("SELECT file FROM _migrations", {})->size(), count);
  EXPECT_TRUE(logs_->QueryRows("SELECT id FROM _logs", {}));
}

// Earlier releases could store a definition naming one field id twice, of which only one name
// is a column of the table. The next start keeps that one, and records can be saved again; a
// definition it cannot read does not stop it.
TEST_F(SettingsStoreTest, AFieldIdListedTwiceIsKeptOnceUnderItsColumnsName) {
  ASSERT_TRUE(data_->WriteAndWait([](store::WriteSession& s) -> Status {
    for (const char* sql : {
             "CREATE TABLE c (id TEXT PRIMARY KEY NOT NULL, created TEXT DEFAULT '' NOT NULL, "
             "updated TEXT DEFAULT '' NOT NULL, b TEXT DEFAULT '' NOT NULL, n NUMERIC DEFAULT 0 "
             "NOT NULL)",
             "INSERT INTO c (id, b) VALUES ('r1', 'kept')",
             R"(INSERT INTO _collections (id, system, type, name, fields, indexes, created, updated)
                VALUES ('c1', 0, 'base', 'c', '[{"id":"f1","name":"a","type":"text"},
                {"id":"f1","name":"b","type":"text"},{"id":"f2","name":"n","type":"number"}]',
                '[]', '', ''))",
             "INSERT INTO _collections (id, name, fields) VALUES ('c2', 'damaged', 'not json')",
             // As a directory that releases before this step have used.
             "DELETE FROM _migrations WHERE file LIKE '%field_ids%'",
         }) {
      if (auto ok = s.Exec(sql, {}); !ok) return ok;
    }
    return {};
  }));
  ASSERT_TRUE(MigrateHostTables(services_, *logs_));
  auto repaired = data_->FindCollectionByNameOrId("c");
  ASSERT_TRUE(repaired) << repaired.error().text();
  std::vector<std::string> names;
  for (const store::Field& field : repaired->fields) names.push_back(field.id + ":" + field.name);
  EXPECT_EQ(names, (std::vector<std::string>{"f1:b", "f2:n"}));
  ASSERT_TRUE(data_->WriteAndWait([&](store::WriteSession& s) {
    store::Record record = s.NewRecord(*repaired);
    record.Set("b", std::string("new"));
    return s.Save(record);
  }));
  EXPECT_EQ(data_->QueryRows("SELECT b FROM c ORDER BY b", {})->size(), 2u);
}

TEST_F(SettingsStoreTest, LogStoreWritesQueuedEntriesOnFlushAndHonoursRetention) {
  ASSERT_TRUE(settings_.Load(*data_, ""));
  LogStore logs(*logs_, settings_);
  logs.Start();
  for (int i = 0; i < 3; ++i) {
    http::RequestLogEntry entry;
    entry.message = "GET /x?i=" + std::to_string(i);
    entry.status = i == 0 ? 500 : 404;
    entry.url = "/x";
    entry.method = "GET";
    logs.Add(entry);
  }
  ASSERT_TRUE(logs.FlushAndStop());
  auto rows = logs_->QueryRows("SELECT message, level, data FROM _logs ORDER BY message", {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(std::get<std::string>(*(*rows)[0].Get("message")), "GET /x?i=0");
  EXPECT_NE(std::get<std::string>(*(*rows)[0].Get("data")).find("\"status\":500"),
            std::string::npos);
  logs.Add(http::RequestLogEntry{});  // after the stop: dropped
  EXPECT_EQ(logs_->QueryRows("SELECT id FROM _logs", {})->size(), 3u);

  // Retention 0 keeps nothing, and new entries are not queued.
  SettingsData none = settings_.Get();
  none.logs_max_days = 0;
  settings_.Set(none);
  ASSERT_TRUE(logs.DeleteExpired());
  EXPECT_TRUE(logs_->QueryRows("SELECT id FROM _logs", {})->empty());
}

}  // namespace
}  // namespace platform::host
