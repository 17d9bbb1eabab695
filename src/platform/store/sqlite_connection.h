#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/error.h"
#include "platform/store/log_index.h"
#include "platform/store/row_memo.h"
#include "platform/store/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform::store {

struct ConnectionOptions {
  int busy_timeout_ms = 10000;  // Default: 10000
  bool dev = false;             // print every statement with its duration on standard output
  bool reads_only = false;      // refuse statements that would write (the read pool's)
};

// One SQLite connection, opened with busy_timeout, journal_mode=WAL, journal_size_limit=200000000,
// synchronous=NORMAL, foreign_keys=ON, temp_store=MEMORY and cache_size=-16000, in that order.
// Statements are written with {:name} placeholders and prepared once per connection: the
// prepared form is kept for the next run of the same text.
//
// Thread safety: none; one thread at a time (the pool hands a connection to one caller).
class SqliteConnection {
 public:
  // Opens `file` (created when missing) and runs the PRAGMAs. Fails with SQLite's text.
  static Result<std::unique_ptr<SqliteConnection>> Open(const std::filesystem::path& file,
                                                        ConnectionOptions options);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  // Runs `sql` with `params` and returns its rows, at most `max_rows` of them (0: all). A
  // failure's text is SQLite's followed by "; failed query: " and `sql`.
  [[nodiscard]] Result<std::vector<Row>> Query(std::string_view sql, const Params& params,
                                               std::size_t max_rows = 0);
  // Runs `sql` with `params`, discarding any rows, and returns the number of rows it changed.
  [[nodiscard]] Result<std::int64_t> Exec(std::string_view sql, const Params& params);
  // Runs a statement without parameters (BEGIN, COMMIT), or several separated by semicolons,
  // without printing it in development mode.
  [[nodiscard]] Status ExecPlain(std::string_view sql);
  // Runs one statement without parameters like ExecPlain and returns the first column of its
  // first row as an integer (0 without rows): for PRAGMAs such as data_version.
  [[nodiscard]] Result<std::int64_t> PlainInteger(std::string_view sql);
  // Whether a transaction is open on this connection.
  bool InTransaction() const;
  // Whether every statement is printed (development mode).
  bool PrintsStatements() const { return options_.dev; }
  // The rows that this connection's lookups found in its current database state.
  RowMemo& memo() { return memo_; }
  // The state of the database's log index now (see LogIndex); not known before this
  // connection's first checked memo, nor outside WAL mode.
  LogIndex::State ReadLogIndex() const { return log_index_.Read(); }
  // Records that the memo was just checked against the transaction under way, which began
  // after the log index read `before`.
  void NoteMemoChecked(const LogIndex::State& before);
  // Whether the memo's rows are still the database's without a transaction to check them in:
  // no commit has come from any connection since the last check, which was at most
  // kMemoTrust ago.
  bool MemoCurrent() const;
  void ForgetMemoCheck() { memo_checked_state_ = {}; }
  static constexpr std::chrono::milliseconds kMemoTrust{100};
  // For the write connection: after each commit, checkpoints the log as SQLite's automatic
  // checkpoint does (at 1000 pages, without waiting), and once it is `restart_pages` long tries
  // at most once a second to start it over, waiting up to 100 ms for its readers.
  void KeepWriteAheadLogShort(int restart_pages);

 private:
  SqliteConnection(sqlite3* db, ConnectionOptions options);
  // A statement prepared for one {:name} text, with what its runs need every time: the
  // parameter names in ?N order and the column names of its rows.
  struct Prepared {
    sqlite3_stmt* stmt = nullptr;
    std::vector<std::string> names;
    bool refused = false;  // a read connection must not run it: it writes
    std::vector<std::string> columns;
    int columns_from = -1;  // SQLite's re-prepare count the columns were read at
  };
  // Hashes texts and views alike, so a lookup by view builds no string.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };

  Result<std::vector<Row>> Run(std::string_view sql, const Params& params, std::size_t max_rows);
  // Returns the prepared statement for the {:name} text `sql`, parsing and preparing it and
  // keeping it on first use.
  Result<Prepared*> Prepare(std::string_view sql);
  Error QueryError(std::string_view text, std::string_view sql) const;
  // ExecPlain's run; with `first_value`, the first column of the first row goes there.
  Status RunPlain(std::string_view sql, std::int64_t* first_value);

  struct WalLimits {
    int restart_pages = 0;
    std::int64_t last_restart_ms = 0;  // steady clock
    int busy_timeout_ms = 0;
  };
  static int WalHook(void* limits, sqlite3* db, const char* name, int pages);

  sqlite3* db_;
  ConnectionOptions options_;
  WalLimits wal_limits_;
  std::unordered_map<std::string, Prepared, TextHash, std::equal_to<>> statements_;
  // ExecPlain's prepared texts, at most kMaxPlainStatements of them.
  static constexpr std::size_t kMaxPlainStatements = 16;
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> plain_statements_;
  RowMemo memo_;
  LogIndex log_index_;
  LogIndex::State memo_checked_state_;  // the log index before the last check
  std::chrono::steady_clock::time_point memo_checked_at_;
};

// Returns whether `error`, or a failure it wraps, is SQLite's "database is locked".
bool IsDatabaseLocked(const Error& error);

}  // namespace platform::store
