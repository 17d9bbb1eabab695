#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/store/collection.h"
#include "platform/store/record.h"
#include "platform/store/value.h"

namespace platform::store {

class WriteSession;

struct StoreOptions {
  std::filesystem::path file;  // the database file, created when missing
  // Prints every statement run through either pool as "[%.2fms] %v" on standard output, the
  // statement as written with its {:name} placeholders (bound values are never printed).
  bool dev = false;
  int max_open_readers = 120;            // Default: 120
  int max_idle_readers = 20;             // Default: 20
  std::chrono::seconds idle_close{180};  // Default: 3 min
  int busy_timeout_ms = 10000;  // Default: 10000; the busy_timeout PRAGMA of every connection
  // Creates the `_collections` table (where collection definitions are kept) on open when it
  // is missing. Default: on.
  bool collections_table = true;
  const Clock* clock = nullptr;  // the source of created/updated times. Default: the system clock
  // Waits between attempts of a write that met "database is locked". Default: sleeps the
  // writer thread for the given time.
  std::function<void(std::chrono::milliseconds)> retry_pause;
  // The write-ahead log's length, in pages, beyond which a commit also tries to start the log
  // over (a restart checkpoint, waiting briefly for the readers of the log to finish). Readers
  // that overlap all the time (the I/O threads' rounds under load) otherwise keep the automatic
  // checkpoint from ever starting it over, and the log grows. Default: 4000 (16 MiB).
  int wal_restart_pages = 4000;
};

// A record store over one SQLite file: a pool of read connections and one write connection,
// each opened with busy_timeout=10000, journal_mode=WAL, journal_size_limit=200000000,
// synchronous=NORMAL, foreign_keys=ON, temp_store=MEMORY, cache_size=-16000, in that order.
// Statements are written with {:name} placeholders; values are always bound, never spliced.
// Prepared statements are cached per connection. Read connections refuse statements that
// write (other than reading a PRAGMA's value): every change goes through Write.
//
// Collection definitions live in the store's own `_collections` table (id, system, type, name,
// fields and indexes as JSON, created, updated), created on open (see
// `StoreOptions::collections_table`) or by EnsureCollectionsTable.
//
// Thread safety: safe for concurrent use. Reads run on the caller's thread on a pooled read
// connection; every write runs on the store's writer thread, one at a time.
class RecordStore {
 public:
  // Opens (creating when missing) the database of `options.file`: the write connection, the
  // `_collections` table when asked for, and the writer thread. Fails with SQLite's text.
  static Result<std::unique_ptr<RecordStore>> Open(StoreOptions options);
  ~RecordStore();

  // Runs `sql` on a read connection and returns its first row. Fails with Error::NoRows() when
  // there is none, or with the database's text followed by "; failed query: " and the statement.
  // No time-out and no retry.
  [[nodiscard]] Result<Row> QueryRow(std::string_view sql, const Params& params) const;
  // As QueryRow, for a lookup on a thread that answers requests in rounds (see round.h): the
  // round's lookups share one read connection and at most one read transaction, begun by the
  // first lookup that reads the database and ended when the round ends, so from then on a
  // lookup sees the database as it was at that one. What the lookups found is remembered on
  // the connection while the database stays unchanged (outside development mode, whose lookups
  // all print their statements): the same text with the same parameters is answered from
  // there, without a transaction while no commit has come since the memo was last checked in
  // one, so `sql` must give the same row for the same parameters in the same database (the
  // moment it compares with is a parameter, not SQL's clock). On any other thread it is
  // QueryRow.
  [[nodiscard]] Result<Row> LookupRow(std::string_view sql, const Params& params) const;
  // As LookupRow, without copying a remembered row: the row is either the remembered one or
  // one found now and put into `scratch`. A remembered row stays as it is until the calling
  // thread's next lookup or the end of its round; read it before either.
  [[nodiscard]] Result<const Row*> LookupRowIn(std::string_view sql, const Params& params,
                                               Row& scratch) const;
  // Runs `sql` on a read connection and returns every row (an empty list when none match).
  [[nodiscard]] Result<std::vector<Row>> QueryRows(std::string_view sql,
                                                   const Params& params) const;

  // As WriteSession::FindRecordsByFilter, on a read connection (no time-out, no retry).
  [[nodiscard]] Result<std::vector<Record>> FindRecordsByFilter(const Collection& collection,
                                                                std::string_view filter,
                                                                const Params& params) const;

  // Creates the `_collections` table when it is missing, on the writer thread, and waits. Open
  // does this already unless `StoreOptions::collections_table` is off.
  [[nodiscard]] Status EnsureCollectionsTable();

  // Queues `work` for the writer thread and returns at once. The writer runs it inside one
  // transaction (BEGIN IMMEDIATE ... COMMIT) on the write connection, retrying the whole
  // transaction while it fails with "database is locked" (pauses 250, 350, 500, 700, then
  // 1000 ms; 9 attempts in all). A failure it returns rolls the transaction back and is logged
  // once as its text. Work still queued when the process exits is lost.
  void Write(std::string name, std::function<Status(WriteSession&)> work);
  // Runs `work` as Write does and waits for its result, which it returns to the caller instead of
  // logging it. Fails at once when called from inside a write (the writer would wait for itself)
  // or after Close.
  [[nodiscard]] Status WriteAndWait(std::function<Status(WriteSession&)> work);

  // Finds a collection whose id equals `id_or_name` or whose name equals it ignoring case, on a
  // read connection. Fails with Error::NoRows() when there is none.
  [[nodiscard]] Result<Collection> FindCollectionByNameOrId(std::string_view id_or_name) const;
  // Lists every collection, by name.
  [[nodiscard]] Result<std::vector<Collection>> ListCollections() const;

  // Closes every connection, after the writer has finished the work queued so far.
  [[nodiscard]] Status Close();

  struct Impl;

 private:
  explicit RecordStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The record store's operations on the write connection, valid only inside a Write.
class WriteSession {
 public:
  virtual ~WriteSession() = default;
  // As RecordStore::FindCollectionByNameOrId, on the write connection.
  [[nodiscard]] virtual Result<Collection> FindCollectionByNameOrId(
      std::string_view id_or_name) = 0;
  // Returns every record of `collection` that satisfies `filter` (an SQL condition with {:name}
  // placeholders), loaded with all fields and id/created/updated, in the database's order.
  [[nodiscard]] virtual Result<std::vector<Record>> FindRecordsByFilter(
      const Collection& collection, std::string_view filter, const Params& params) = 0;
  // Makes a new, empty record of `collection`.
  virtual Record NewRecord(const Collection& collection) = 0;
  // Inserts a new record (id of 15 random characters, created/updated now, every field written,
  // unset fields as their type's empty value) or updates a loaded one (updated now, every field
  // rewritten) in the row with its id.
  [[nodiscard]] virtual Status Save(Record& record) = 0;
  // Saves `collection`'s definition in `_collections`: inserts it when no definition has its id
  // (an empty id gets a new record id; created and updated are set), otherwise replaces the
  // stored one (updated set). The caller has already brought the table (CREATE/ALTER TABLE,
  // indexes) to the definition inside the same Write.
  // The definition's names are checked first (the collection's, its fields' and indexes' are
  // identifiers; fields are not named id, created or updated); an invalid one fails.
  [[nodiscard]] virtual Status SaveCollection(Collection& collection) = 0;
  // Removes the definition whose id is `id` from `_collections`; the caller drops the table.
  // Fails with Error::NoRows() when there is none.
  [[nodiscard]] virtual Status DeleteCollection(std::string_view id) = 0;
  // Runs a statement that returns no rows.
  [[nodiscard]] virtual Status Exec(std::string_view sql, const Params& params) = 0;
  // Runs a statement and returns its rows.
  [[nodiscard]] virtual Result<std::vector<Row>> Query(std::string_view sql,
                                                       const Params& params) = 0;

  // Deletes the row of a loaded `record`. Fails when no row has its id.
  [[nodiscard]] virtual Status DeleteRecord(const Record& record);
  // Lists every collection, by name, on the write connection.
  [[nodiscard]] virtual Result<std::vector<Collection>> ListCollections();
};

}  // namespace platform::store
