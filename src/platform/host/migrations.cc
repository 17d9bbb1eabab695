#include "platform/host/migrations.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/api.h"

namespace platform::host {
namespace {

struct Migration {
  std::string_view file;
  std::vector<std::string_view> statements;
  // Run after the statements, in the same transaction, when a step needs more than SQL.
  Status (*run)(store::WriteSession&) = nullptr;
};

// Earlier releases accepted a change of fields that named one field id twice: the column was
// renamed once and the definition listed it twice, once under a name the table lacks, so that
// every insert failed and no later change could mend it. Each id keeps the one entry whose name
// is a column of the table (the first entry when none is); the data stays where it is.
Status KeepEachFieldIdOnce(store::WriteSession& session) {
  // One by one: a definition that cannot be read or saved is left as it is, and keeps neither
  // the others from being mended nor the host from starting.
  auto stored = session.Query("SELECT id FROM _collections", {});
  if (!stored) return Fail(stored.error());
  for (const store::Row& row : *stored) {
    const auto* id = std::get_if<std::string>(row.Get("id"));
    if (id == nullptr) continue;
    auto found = session.FindCollectionByNameOrId(*id);
    if (!found) continue;
    store::Collection& collection = *found;
    std::set<std::string> ids;
    bool repeated = false;
    for (const store::Field& field : collection.fields) repeated |= !ids.insert(field.id).second;
    if (!repeated) continue;
    auto columns =
        session.Query("SELECT name FROM pragma_table_info({:table})", {{"table", collection.name}});
    if (!columns) continue;
    std::set<std::string> names;
    for (const store::Row& row : *columns) {
      if (const auto* name = std::get_if<std::string>(row.Get("name"))) names.insert(*name);
    }
    std::vector<store::Field> kept;
    for (const store::Field& field : collection.fields) {
      auto same = std::find_if(kept.begin(), kept.end(),
                               [&](const store::Field& k) { return k.id == field.id; });
      if (same == kept.end()) {
        kept.push_back(field);
      } else if (!names.contains(same->name) && names.contains(field.name)) {
        *same = field;
      }
    }
    collection.fields = std::move(kept);
    // One that is wrong in another way too stays as it was.
    (void)session.SaveCollection(collection);
  }
  return {};
}

const std::vector<Migration>& DataMigrations() {
  static const std::vector<Migration> kMigrations = {
      {"1700000000_init_params",
       {"CREATE TABLE IF NOT EXISTS _params (id TEXT PRIMARY KEY NOT NULL, value JSON DEFAULT "
        "NULL, created TEXT DEFAULT '' NOT NULL, updated TEXT DEFAULT '' NOT NULL)"}},
      {"1798070400_collection_field_ids_once", {}, KeepEachFieldIdOnce},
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
      if (migration.run != nullptr) {
        if (auto ran = migration.run(session); !ran) return ran;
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
