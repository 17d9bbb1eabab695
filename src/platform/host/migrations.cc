#include "platform/host/migrations.h"

#include <chrono>
#include <string_view>
#include <vector>

#include "platform/host/api.h"

namespace platform::host {
namespace {

struct Migration {
  std::string_view file;
  std::vector<std::string_view> statements;
};

const std::vector<Migration>& DataMigrations() {
  static const std::vector<Migration> kMigrations = {
      {"1700000000_init_params",
       {"CREATE TABLE IF NOT EXISTS _params (id TEXT PRIMARY KEY NOT NULL, value JSON DEFAULT "
        "NULL, created TEXT DEFAULT '' NOT NULL, updated TEXT DEFAULT '' NOT NULL)"}},
  };
  return kMigrations;
}

const std::vector<Migration>& LogMigrations() {
  static const std::vector<Migration> kMigrations = {
      {"1700000000_init_logs",
       {"CREATE TABLE IF NOT EXISTS _logs (id TEXT PRIMARY KEY NOT NULL, level INTEGER DEFAULT 0 "
        "NOT NULL, message TEXT DEFAULT '' NOT NULL, data JSON DEFAULT '{}' NOT NULL, created "
        "TEXT DEFAULT '' NOT NULL, updated TEXT DEFAULT '' NOT NULL)",
        "CREATE INDEX IF NOT EXISTS idx__logs_created ON _logs (created)",
        "CREATE INDEX IF NOT EXISTS idx__logs_level ON _logs (level)"}},
  };
  return kMigrations;
}

Status Apply(store::RecordStore& db, const std::vector<Migration>& migrations) {
  for (const Migration& migration : migrations) {
    Status status = db.WriteAndWait([&migration](store::WriteSession& session) -> Status {
      if (auto made = session.Exec(
              "CREATE TABLE IF NOT EXISTS _migrations (file TEXT PRIMARY KEY NOT NULL, applied "
              "INTEGER NOT NULL)",
              {});
          !made) {
        return made;
      }
      auto done = session.Query("SELECT file FROM _migrations WHERE file = {:file}",
                                {{"file", std::string(migration.file)}});
      if (!done) return Fail(done.error());
      if (!done->empty()) return {};
      for (std::string_view sql : migration.statements) {
        if (auto ran = session.Exec(sql, {}); !ran) return ran;
      }
      const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      return session.Exec(
          "INSERT INTO _migrations (file, applied) VALUES ({:file}, {:applied})",
          {{"file", std::string(migration.file)}, {"applied", static_cast<std::int64_t>(now)}});
    });
    if (!status) return Fail(status.error().Wrap("migration " + std::string(migration.file)));
  }
  return {};
}

}  // namespace

Status MigrateHostTables(HostServices& services, store::RecordStore& logs_db) {
  // The collection definitions' table is laid out by the record store itself.
  if (auto collections = services.store->EnsureCollectionsTable(); !collections) {
    return collections;
  }
  if (auto data = Apply(*services.store, DataMigrations()); !data) return data;
  if (auto accounts = MigrateAccounts(services); !accounts) return accounts;
  return Apply(logs_db, LogMigrations());
}

}  // namespace platform::host
