#include "platform/host/backups.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/cron/cron_expression.h"
#include "platform/log/logger.h"

namespace platform::host {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "data_";
constexpr std::string_view kSuffix = ".db";
// "20261222T030000Z"
constexpr std::size_t kStampSize = 16;
// Pages copied per step; between steps a cancel is noticed.
constexpr int kPagesPerStep = 256;
constexpr int kBusyTimeoutMs = 10000;

bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What stands between the stamp and ".db": "" or "_n". REQUIRES: `name` is long enough to hold
// the prefix, a stamp and the suffix.
std::string_view ClashPart(std::string_view name) {
  return name.substr(kPrefix.size() + kStampSize,
                     name.size() - kPrefix.size() - kStampSize - kSuffix.size());
}

// The clash number of a backup's name: 1 for "data_<stamp>.db", n for "data_<stamp>_n.db".
// REQUIRES: IsBackupFileName(name).
long ClashNumber(std::string_view name) {
  const std::string_view rest = ClashPart(name);
  if (rest.empty()) return 1;
  long number = 0;
  std::from_chars(rest.data() + 1, rest.data() + rest.size(), number);
  return number;
}

// Newest first: by time stamp, then by clash number.
bool Newer(const fs::path& a, const fs::path& b) {
  const std::string na = a.filename().string();
  const std::string nb = b.filename().string();
  const std::string_view sa = std::string_view(na).substr(kPrefix.size(), kStampSize);
  const std::string_view sb = std::string_view(nb).substr(kPrefix.size(), kStampSize);
  if (sa != sb) return sa > sb;
  return ClashNumber(na) > ClashNumber(nb);
}

Error SqliteError(std::string_view what, sqlite3* db) {
  return Error::Plain("backup: " + std::string(what) + ": " +
                      (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

// Closes a connection when it goes out of scope.
struct Connection {
  sqlite3* db = nullptr;
  ~Connection() {
    if (db != nullptr) sqlite3_close_v2(db);
  }
  int Close() {
    const int rc = sqlite3_close(db);
    if (rc == SQLITE_OK) db = nullptr;
    return rc;
  }
};

void RemoveQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  for (const char* extra : {"-journal", "-wal", "-shm"}) {
    fs::path side = path;
    side += extra;
    fs::remove(side, ec);
  }
}

constexpr std::string_view kTempSuffix = ".tmp";

// Removes the temporary copies (and their journals) of backups that never finished: a process
// killed during a copy leaves one behind, as large as the database, which no later backup or
// prune would otherwise remove, so that every such crash would cost that much more disk.
// REQUIRES: the backup slot is held, so no copy of this process is under way.
void RemoveUnfinishedCopies(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> unfinished;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    std::string_view name = file;
    for (std::string_view side : {"-journal", "-wal", "-shm"}) {
      if (name.ends_with(side)) {
        name.remove_suffix(side.size());
        break;
      }
    }
    if (!name.ends_with(kTempSuffix)) continue;
    name.remove_suffix(kTempSuffix.size());
    if (IsBackupFileName(name)) unfinished.push_back(it->path());
  }
  for (const fs::path& path : unfinished) fs::remove(path, ec);
}

// Copies `source` into the (empty) database file `target`.
Status CopyDatabase(const fs::path& source, const fs::path& target,
                    const std::atomic<bool>* cancel) {
  Connection src;
  // Opened for reading and writing, never creating, so that the WAL index of a database that no
  // other connection holds open can be set up; query_only keeps this connection from writing.
  if (sqlite3_open_v2(source.c_str(), &src.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    return Fail(SqliteError("cannot open " + source.string(), src.db));
  }
  sqlite3_busy_timeout(src.db, kBusyTimeoutMs);
  // One read transaction over the whole copy: a snapshot that writes of other connections do not
  // change, so the copy never has to start over.
  if (sqlite3_exec(src.db, "PRAGMA query_only = ON; BEGIN; SELECT count(*) FROM sqlite_schema;",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Fail(SqliteError("cannot read " + source.string(), src.db));
  }

  Connection dst;
  if (sqlite3_open_v2(target.c_str(), &dst.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    return Fail(SqliteError("cannot open " + target.string(), dst.db));
  }
  sqlite3_busy_timeout(dst.db, kBusyTimeoutMs);
  sqlite3_backup* backup = sqlite3_backup_init(dst.db, "main", src.db, "main");
  if (backup == nullptr) return Fail(SqliteError("cannot start", dst.db));
  for (;;) {
    if (cancel != nullptr && cancel->load()) {
      sqlite3_backup_finish(backup);
      return Fail(Error::Plain("backup: cancelled"));
    }
    const int rc = sqlite3_backup_step(backup, kPagesPerStep);
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_OK) continue;
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    sqlite3_backup_finish(backup);
    return Fail(SqliteError("cannot copy", dst.db));
  }
  if (sqlite3_backup_finish(backup) != SQLITE_OK) return Fail(SqliteError("cannot copy", dst.db));
  // The copy carries the source's WAL mode; as a rollback-journal database it is one
  // self-contained file that opens without side files (the store turns WAL on again when it
  // opens a restored copy).
  if (sqlite3_exec(dst.db, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    return Fail(SqliteError("cannot finish the copy", dst.db));
  }
  if (dst.Close() != SQLITE_OK) return Fail(SqliteError("cannot close the copy", dst.db));
  sqlite3_exec(src.db, "COMMIT", nullptr, nullptr, nullptr);
  return {};
}

}  // namespace

std::string BackupFileName(Clock::TimePoint t) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return std::string(kPrefix) + stamp + std::string(kSuffix);
}

bool IsBackupFileName(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  if (name.size() < kPrefix.size() + kStampSize + kSuffix.size()) return false;
  const std::string_view stamp = name.substr(kPrefix.size(), kStampSize);
  if (!AllDigits(stamp.substr(0, 8)) || stamp[8] != 'T' || !AllDigits(stamp.substr(9, 6)) ||
      stamp[15] != 'Z') {
    return false;
  }
  const std::string_view rest = ClashPart(name);
  if (rest.empty()) return true;
  // A clash number: "_2" and up, no leading zero, small enough to read.
  return rest.size() >= 2 && rest.size() <= 10 && rest[0] == '_' && rest[1] != '0' &&
         AllDigits(rest.substr(1));
}

Result<fs::path> BackUpDatabase(const fs::path& source, const fs::path& dir, Clock::TimePoint now,
                                const std::atomic<bool>* cancel) {
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) {
    return Fail(Error::Plain("backup: no database at " + source.string()));
  }
  // Backups hold the accounts' password hashes and the settings: for the owner only.
  if (fs::create_directories(dir, ec)) {
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  if (ec) return Fail(Error::Plain("backup: cannot create " + dir.string() + ": " + ec.message()));

  // Within one second the names go on counting past the highest there, so that a new backup
  // always sorts as the newest, also after older ones of that second were pruned.
  const std::string name = BackupFileName(now);
  const std::string stem = name.substr(0, name.size() - kSuffix.size());
  long highest = 0;
  // Stepped with the error code: a read error must fail this backup, not throw past the
  // release of the backup slot.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string other = it->path().filename().string();
    if (IsBackupFileName(other) && other.starts_with(stem)) {
      highest = std::max(highest, ClashNumber(other));
    }
  }
  if (ec) return Fail(Error::Plain("backup: cannot read " + dir.string() + ": " + ec.message()));
  const fs::path target =
      highest == 0 ? dir / name
                   : dir / (stem + "_" + std::to_string(highest + 1) + std::string(kSuffix));
  fs::path temp = target;
  temp += kTempSuffix;
  // Made empty with the owner's rights before SQLite fills it.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Fail(Error::Plain("backup: cannot create " + temp.string() + ": " +
                             std::error_code(errno, std::generic_category()).message()));
  }
  ::close(fd);

  if (Status copied = CopyDatabase(source, temp, cancel); !copied) {
    RemoveQuietly(temp);
    return Fail(copied.error());
  }
  fs::rename(temp, target, ec);
  if (ec) {
    RemoveQuietly(temp);
    return Fail(Error::Plain("backup: cannot rename " + temp.string() + ": " + ec.message()));
  }
  return target;
}

Result<std::vector<fs::path>> ListBackups(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return found;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && IsBackupFileName(it->path().filename().string())) {
      found.push_back(it->path());
    }
  }
  if (ec) return Fail(Error::Plain("backup: cannot read " + dir.string() + ": " + ec.message()));
  std::sort(found.begin(), found.end(), Newer);
  return found;
}

Status PruneBackups(const fs::path& dir, int keep, const fs::path& just_made) {
  auto listed = ListBackups(dir);
  if (!listed) return Fail(listed.error());
  // The backup just made counts as the newest, so that it is never the one removed.
  if (!just_made.empty()) {
    const auto made = std::find_if(listed->begin(), listed->end(), [&](const fs::path& p) {
      return p.filename() == just_made.filename();
    });
    std::rotate(listed->begin(), made, made == listed->end() ? made : std::next(made));
  }
  const std::size_t kept = static_cast<std::size_t>(std::max(keep, 1));
  Status result;
  for (std::size_t i = kept; i < listed->size(); ++i) {
    std::error_code ec;
    fs::remove((*listed)[i], ec);
    if (ec && result) {
      result = Fail(
          Error::Plain("backup: cannot remove " + (*listed)[i].string() + ": " + ec.message()));
    }
  }
  return result;
}

struct Backups::State {
  fs::path data_file;
  fs::path dir;
  const Settings* settings;
  const Clock* clock;

  std::mutex mutex;  // guards the fields below
  std::condition_variable idle;
  bool running = false;
  bool stopped = false;
  Clock::TimePoint last_due{};        // the minute of the last scheduled backup
  std::string reported_bad_schedule;  // logged once, not every minute
  std::atomic<bool> cancel{false};

  // Claims the single backup slot; false when stopped or a backup runs.
  bool Claim() {
    if (stopped || running) return false;
    running = true;
    return true;
  }
  void Release() {
    {
      std::lock_guard lock(mutex);
      running = false;
    }
    idle.notify_all();
  }

  // Makes a backup and prunes, the slot claimed.
  Result<fs::path> Run() {
    const SettingsData current = settings->Get();
    RemoveUnfinishedCopies(dir);
    auto made = BackUpDatabase(data_file, dir, clock->Now(), &cancel);
    // Pruned to the stored number only: the default that a start which could not read the
    // settings runs on may be smaller, and the backups beyond it would go for good.
    if (made && !settings->StoredUnreadable()) {
      if (Status pruned = PruneBackups(dir, current.backups_max_keep, *made); !pruned) {
        log::Print(pruned.error().text());
      }
    }
    return made;
  }

  // Makes a backup when the schedule holds the current minute, at most once per minute.
  void RunIfDue() {
    const Clock::TimePoint minute = std::chrono::floor<std::chrono::minutes>(clock->Now());
    {
      // The settings are read under the lock: after Stop they may be gone.
      std::lock_guard lock(mutex);
      if (stopped) return;
      const std::string schedule = settings->Get().backups_cron;
      if (schedule.empty()) return;
      auto parsed = cron::CronExpression::Parse(schedule);
      if (!parsed) {
        if (reported_bad_schedule != schedule) {
          reported_bad_schedule = schedule;
          log::Print("-- backups: the schedule " + schedule +
                     " is not a cron expression: " + parsed.error().text());
        }
        return;
      }
      if (!parsed->Matches(cron::MomentAt(minute, std::chrono::seconds(0)))) return;
      if (last_due == minute) return;
      if (!Claim()) return;  // stopped, or the previous backup still runs
      last_due = minute;
    }
    auto made = Run();
    Release();
    if (!made) log::Print("-- backups: " + made.error().text());
  }
};

Backups::Backups(fs::path data_file, fs::path dir, const Settings& settings, const Clock& clock)
    : state_(std::make_shared<State>()) {
  state_->data_file = std::move(data_file);
  state_->dir = std::move(dir);
  state_->settings = &settings;
  state_->clock = &clock;
}

Backups::~Backups() { Stop(); }

const fs::path& Backups::dir() const { return state_->dir; }

Status Backups::Schedule(cron::Scheduler& scheduler) {
  // The job keeps the state alive: it may start just as the host stops.
  return scheduler.Add(std::string(kBackupJobId), "* * * * *",
                       [state = state_] { state->RunIfDue(); });
}

Result<fs::path> Backups::RunNow() {
  State& state = *state_;
  {
    std::lock_guard lock(state.mutex);
    if (state.stopped) return Fail(Error::Plain("backup: the host is stopping"));
    if (!state.Claim()) return Fail(Error::Plain("backup: another backup is running"));
  }
  auto made = state.Run();
  state.Release();
  return made;
}

void Backups::RunIfDue() { state_->RunIfDue(); }

void Backups::Stop() {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  state.stopped = true;
  state.cancel = true;
  state.idle.wait(lock, [&] { return !state.running; });
}

}  // namespace platform::host
