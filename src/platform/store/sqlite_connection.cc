#include "platform/store/sqlite_connection.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/log/logger.h"
#include "platform/store/query_builder.h"

namespace platform::store {
namespace {

// Prepared statements kept per connection; beyond this the cache starts afresh, so texts built
// per collection cannot grow it without bound.
constexpr std::size_t kMaxCachedStatements = 256;

constexpr std::string_view kLockedText = "database is locked";

// Whether development-mode lines get the bright black colour: only on a terminal, and only when
// neither NO_COLOR nor TERM=dumb asks for plain text.
bool UseColour() {
  static const bool colour = [] {
    const char* no_color = std::getenv("NO_COLOR");
    if (no_color != nullptr && *no_color != '\0') return false;
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::string_view(term) == "dumb") return false;
    return isatty(STDOUT_FILENO) == 1;
  }();
  return colour;
}

// Whether a parameter holds a secret that the console must never show: password hashes,
// token keys and secrets by name, and every value of the host's settings table (its document
// holds the token secrets).
bool IsSecretParameter(std::string_view sql, std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view word : {"password", "token", "secret", "key"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return sql.find("_params") != std::string_view::npos;
}

// The SQL text of a bound value: text in single quotes with inner quotes doubled, numbers as
// written, NULL.
std::string SqlLiteral(const Value& value) {
  if (std::holds_alternative<std::nullptr_t>(value)) return "NULL";
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) {
    if (std::isfinite(*d) && *d == std::trunc(*d) && std::fabs(*d) < 1e15) {
      return std::to_string(static_cast<std::int64_t>(*d));
    }
    return fmt::format("{}", *d);
  }
  std::string quoted = "'";
  for (char c : std::get<std::string>(value)) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return quoted + "'";
}

// Returns `sql` with each {:name} placeholder replaced by its bound value, secrets by '***'.
std::string WithValues(std::string_view sql, const Params& params) {
  std::string out;
  std::size_t at = 0;
  while (at < sql.size()) {
    const std::size_t open = sql.find("{:", at);
    const std::size_t close = open == std::string_view::npos ? open : sql.find('}', open);
    if (close == std::string_view::npos) break;
    out.append(sql.substr(at, open - at));
    const std::string_view name = sql.substr(open + 2, close - open - 2);
    const Value* value = nullptr;
    for (const auto& [key, bound] : params) {
      if (key == name) value = &bound;
    }
    if (value == nullptr) {
      out.append(sql.substr(open, close + 1 - open));
    } else if (IsSecretParameter(sql, name)) {
      out += "'***'";
    } else {
      out += SqlLiteral(*value);
    }
    at = close + 1;
  }
  out.append(sql.substr(std::min(at, sql.size())));
  return out;
}

// Prints "[%.2fms] %v" for a statement in development mode: its duration in whole milliseconds
// and the statement with its bound values written in, secrets masked.
void PrintStatement(std::chrono::steady_clock::duration took, std::string_view sql,
                    const Params& params) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::string line =
      fmt::format("[{:.2f}ms] {}\n", static_cast<double>(ms), WithValues(sql, params));
  if (UseColour()) line = "\x1b[90m" + line.substr(0, line.size() - 1) + "\x1b[0m\n";
  log::Stdout(line);
}

// Whether `sql` only reads a PRAGMA's value ("PRAGMA journal_mode"), which SQLite does not count
// as read-only since the same PRAGMA with a value changes the setting.
bool IsPragmaQuery(std::string_view sql) {
  while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.front())))
    sql.remove_prefix(1);
  if (sql.size() < 6) return false;
  for (std::size_t i = 0; i < 6; ++i) {
    if (std::toupper(static_cast<unsigned char>(sql[i])) != "PRAGMA"[i]) return false;
  }
  return sql.find_first_of("=(") == std::string_view::npos;
}

// Binds `value` to ?`index`. SQLite keeps no copy of a text: `value` outlives the run, and the
// bindings are cleared when it ends (StatementReset).
Status BindValue(sqlite3_stmt* stmt, int index, const Value& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(value)) {
    rc = sqlite3_bind_null(stmt, index);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt, index, *i);
  } else if (const auto* d = std::get_if<double>(&value)) {
    rc = sqlite3_bind_double(stmt, index, *d);
  } else {
    const std::string& s = std::get<std::string>(value);
    rc = sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) return Fail(Error::Plain(sqlite3_errstr(rc)));
  return {};
}

Value ColumnValue(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_NULL:
      return nullptr;
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    case SQLITE_BLOB: {
      const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      const int size = sqlite3_column_bytes(stmt, i);
      return data == nullptr ? std::string() : std::string(data, static_cast<std::size_t>(size));
    }
    default: {
      const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      const int size = sqlite3_column_bytes(stmt, i);
      return data == nullptr ? std::string() : std::string(data, static_cast<std::size_t>(size));
    }
  }
}

// Resets a cached statement when a run ends, however it ends, so the next run starts clean.
class StatementReset {
 public:
  explicit StatementReset(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~StatementReset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  StatementReset(const StatementReset&) = delete;
  StatementReset& operator=(const StatementReset&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

// SQLite keeps memory statistics that nothing here reads, behind one global mutex every
// allocation of every connection takes. They can only be turned off before SQLite starts, so
// this runs once, before the first open. (When something opened a database before, the call
// fails and the statistics stay on; nothing else changes.)
void ConfigureSqliteOnce() {
  static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)configured;
}

}  // namespace

bool IsDatabaseLocked(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->text().find(kLockedText) != std::string::npos) return true;
  }
  return false;
}

SqliteConnection::SqliteConnection(sqlite3* db, ConnectionOptions options)
    : db_(db), options_(options) {}

SqliteConnection::~SqliteConnection() {
  for (auto& [sql, prepared] : statements_) sqlite3_finalize(prepared.stmt);
  for (auto& [sql, stmt] : plain_statements_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

Result<std::unique_ptr<SqliteConnection>> SqliteConnection::Open(const std::filesystem::path& file,
                                                                 ConnectionOptions options) {
  ConfigureSqliteOnce();
  // A file that does not open, or opens but cannot be set up (a read-only file or directory,
  // where the log files cannot be made; a full disk), is named in the failure.
  auto failed = [&file](std::string_view text) {
    return Fail(Error::Plain(fmt::format("cannot open database {}: {}", file.string(), text)));
  };
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return failed(text);
  }
  std::unique_ptr<SqliteConnection> conn(new SqliteConnection(db, options));
  sqlite3_extended_result_codes(db, 1);
  // The order matters: the busy time-out first, so that switching to WAL waits for a lock
  // another connection holds instead of failing at once.
  const std::string pragmas[] = {
      fmt::format("PRAGMA busy_timeout = {}", options.busy_timeout_ms),
      "PRAGMA journal_mode = WAL",
      "PRAGMA journal_size_limit = 200000000",
      "PRAGMA synchronous = NORMAL",
      "PRAGMA foreign_keys = ON",
      "PRAGMA temp_store = MEMORY",
      "PRAGMA cache_size = -16000",
  };
  for (const std::string& pragma : pragmas) {
    if (auto done = conn->ExecPlain(pragma); !done) return failed(done.error().text());
  }
  return conn;
}

Error SqliteConnection::QueryError(std::string_view text, std::string_view sql) const {
  return Error::Plain(fmt::format("{}; failed query: {}", text, sql));
}

Result<SqliteConnection::Prepared*> SqliteConnection::Prepare(std::string_view sql) {
  if (auto it = statements_.find(sql); it != statements_.end()) return &it->second;
  auto parsed = ParsePlaceholders(sql);
  if (!parsed) return Fail(parsed.error());
  if (statements_.size() >= kMaxCachedStatements) {
    for (auto& [text, prepared] : statements_) sqlite3_finalize(prepared.stmt);
    statements_.clear();
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, parsed->sql.data(), static_cast<int>(parsed->sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Fail(QueryError(sqlite3_errmsg(db_), sql));
  }
  if (stmt == nullptr) return Fail(QueryError("empty statement", sql));
  Prepared prepared;
  prepared.stmt = stmt;
  prepared.names = std::move(parsed->names);
  prepared.refused =
      options_.reads_only && sqlite3_stmt_readonly(stmt) == 0 && !IsPragmaQuery(parsed->sql);
  return &statements_.emplace(std::string(sql), std::move(prepared)).first->second;
}

Result<std::vector<Row>> SqliteConnection::Query(std::string_view sql, const Params& params,
                                                 std::size_t max_rows) {
  if (!options_.dev) return Run(sql, params, max_rows);
  // Development mode shows failed statements too, with the time they took to fail.
  const auto start = std::chrono::steady_clock::now();
  auto rows = Run(sql, params, max_rows);
  PrintStatement(std::chrono::steady_clock::now() - start, sql, params);
  return rows;
}

Result<std::vector<Row>> SqliteConnection::Run(std::string_view sql, const Params& params,
                                               std::size_t max_rows) {
  auto found = Prepare(sql);
  if (!found) return Fail(found.error());
  Prepared& prepared = **found;
  sqlite3_stmt* stmt = prepared.stmt;
  StatementReset reset(stmt);
  if (prepared.refused) {
    return Fail(QueryError("a read connection cannot run a statement that writes", sql));
  }
  for (std::size_t i = 0; i < prepared.names.size(); ++i) {
    const Value* value = FindParam(params, prepared.names[i]);
    if (value == nullptr) {
      return Fail(
          Error::Plain(fmt::format("missing parameter {} for query {}", prepared.names[i], sql)));
    }
    if (auto b = BindValue(stmt, static_cast<int>(i + 1), *value); !b) {
      return Fail(QueryError(b.error().text(), sql));
    }
  }
  std::vector<Row> rows;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Fail(QueryError(sqlite3_errmsg(db_), sql));
    if (rows.empty()) {
      // A schema change re-prepares the statement inside the step and can change its columns
      // ("SELECT *" after a field is added), so the names are read again after one.
      const int reprepared = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
      if (reprepared != prepared.columns_from) {
        prepared.columns.clear();
        const int count = sqlite3_column_count(stmt);
        for (int i = 0; i < count; ++i) {
          const char* name = sqlite3_column_name(stmt, i);
          prepared.columns.emplace_back(name != nullptr ? name : "");
        }
        prepared.columns_from = reprepared;
      }
    }
    Row row;
    row.columns = prepared.columns;
    row.values.reserve(prepared.columns.size());
    for (int i = 0; i < static_cast<int>(prepared.columns.size()); ++i) {
      row.values.push_back(ColumnValue(stmt, i));
    }
    rows.push_back(std::move(row));
    if (max_rows != 0 && rows.size() >= max_rows) break;
  }
  return rows;
}

Result<std::int64_t> SqliteConnection::Exec(std::string_view sql, const Params& params) {
  auto rows = Query(sql, params);
  if (!rows) return Fail(rows.error());
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

Status SqliteConnection::ExecPlain(std::string_view sql) { return RunPlain(sql, nullptr); }

Result<std::int64_t> SqliteConnection::PlainInteger(std::string_view sql) {
  std::int64_t value = 0;
  auto done = RunPlain(sql, &value);
  if (!done) return Fail(done.error());
  return value;
}

Status SqliteConnection::RunPlain(std::string_view sql, std::int64_t* first_value) {
  // BEGIN and COMMIT run often (a writer's every save, a round of lookups): the few texts run
  // here are kept prepared. Texts beyond them, and texts of several statements, are run by
  // sqlite3_exec.
  sqlite3_stmt* stmt = nullptr;
  if (auto found = plain_statements_.find(sql); found != plain_statements_.end()) {
    stmt = found->second;
  } else if (plain_statements_.size() < kMaxPlainStatements) {
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    const bool one_statement =
        rc == SQLITE_OK && stmt != nullptr &&
        std::string_view(tail, sql.data() + sql.size() - tail).find_first_not_of(" \t\r\n;") ==
            std::string_view::npos;
    if (one_statement) {
      plain_statements_.emplace(std::string(sql), stmt);
    } else {
      sqlite3_finalize(stmt);
      stmt = nullptr;
    }
  }
  if (stmt != nullptr) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW && first_value != nullptr) *first_value = sqlite3_column_int64(stmt, 0);
    while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
    // The message is read before the reset, which may replace it.
    std::string reason = rc == SQLITE_DONE ? std::string() : sqlite3_errmsg(db_);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return Fail(QueryError(reason, sql));
    return {};
  }
  if (first_value != nullptr) {
    return Fail(QueryError("not a single statement", sql));
  }
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string reason = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return Fail(QueryError(reason, sql));
  }
  return {};
}

bool SqliteConnection::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

void SqliteConnection::NoteMemoChecked(const LogIndex::State& before) {
  // The transaction has read, so SQLite has the index mapped: later rounds can read it.
  (void)log_index_.Attach(db_);
  memo_checked_state_ = before;
  memo_checked_at_ = std::chrono::steady_clock::now();
}

bool SqliteConnection::MemoCurrent() const {
  // The time bound is only a second line of defence: while this connection is open in WAL
  // mode no other connection can take the database out of it (that needs all others closed),
  // so every change passes through the index.
  return memo_checked_state_.known && log_index_.Read() == memo_checked_state_ &&
         std::chrono::steady_clock::now() - memo_checked_at_ < kMemoTrust;
}

void SqliteConnection::KeepWriteAheadLogShort(int restart_pages) {
  wal_limits_.restart_pages = restart_pages;
  wal_limits_.busy_timeout_ms = options_.busy_timeout_ms;
  // Replaces the automatic checkpoint, which is itself a hook of this kind.
  sqlite3_wal_hook(db_, &SqliteConnection::WalHook, &wal_limits_);
}

int SqliteConnection::WalHook(void* arg, sqlite3* db, const char* name, int pages) {
  auto* limits = static_cast<WalLimits*>(arg);
  constexpr int kAutoCheckpointPages = 1000;  // SQLite's own default
  if (pages >= limits->restart_pages) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    if (now - limits->last_restart_ms >= 1000) {
      limits->last_restart_ms = now;
      // Readers finish within a round; a long one (a backup) must not hold up the saves.
      sqlite3_busy_timeout(db, 100);
      sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
      sqlite3_busy_timeout(db, limits->busy_timeout_ms);
      return SQLITE_OK;
    }
  }
  if (pages >= kAutoCheckpointPages) {
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

}  // namespace platform::store
