#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/cron/scheduler.h"
#include "platform/host/settings.h"

namespace platform::host {

// The directory of the automatic backups, inside the data directory.
inline constexpr std::string_view kBackupsDirName = "backups";
// The id of the backup job in the host's scheduler.
inline constexpr std::string_view kBackupJobId = "__backups";

// The file name of a backup made at `t`: "data_20261222T030000Z.db" (UTC, so that names sort in
// time order).
std::string BackupFileName(Clock::TimePoint t);
// Whether `name` is a backup's file name as BackupFileName (or, on a clash, with "_2", "_3"...
// before ".db") makes it. Other files in the directory are never touched.
bool IsBackupFileName(std::string_view name);

// Copies the SQLite database `source` while other connections keep reading and writing it (the
// online backup API, over one read transaction, so the copy is one consistent snapshot) into
// `dir` (created, mode 0700, when missing) under BackupFileName(now), mode 0600. The copy is
// written under a temporary name and renamed when complete, so a cut-off backup never looks
// like one. Stops early, removing the partial copy, when `cancel` becomes true. Returns the
// path of the backup.
[[nodiscard]] Result<std::filesystem::path> BackUpDatabase(
    const std::filesystem::path& source, const std::filesystem::path& dir, Clock::TimePoint now,
    const std::atomic<bool>* cancel = nullptr);

// The backups in `dir`, newest first; an empty list when the directory does not exist.
[[nodiscard]] Result<std::vector<std::filesystem::path>> ListBackups(
    const std::filesystem::path& dir);

// Removes all but the newest `keep` backups in `dir` (at least one is always kept). `just_made`,
// when given, is kept as one of them whatever its name: a wall clock set back since the last
// backup stamps the new one older than those before it, and it must not go at once.
[[nodiscard]] Status PruneBackups(const std::filesystem::path& dir, int keep,
                                  const std::filesystem::path& just_made = {});

// The host's automatic backups of data.db: a job in the host's scheduler checks every minute
// whether the settings' backups_cron holds that minute (UTC) and, when it does, makes a backup
// and keeps the newest backups_max_keep. The schedule is read from the settings at each check,
// so a schedule changed through the settings API counts from the next minute on; an empty one
// makes no backups.
//
// Thread safety: safe for concurrent use; one backup runs at a time.
class Backups {
 public:
  // `settings` and `clock` must outlive every job the scheduler starts before Stop.
  Backups(std::filesystem::path data_file, std::filesystem::path dir, const Settings& settings,
          const Clock& clock = DefaultClock());
  // Stops (see Stop).
  ~Backups();
  Backups(const Backups&) = delete;
  Backups& operator=(const Backups&) = delete;

  // Adds the backup job (kBackupJobId, every minute) to `scheduler`.
  [[nodiscard]] Status Schedule(cron::Scheduler& scheduler);

  // Makes a backup now and prunes to backups_max_keep (not while the stored settings are
  // unreadable, see Settings::StoredUnreadable). Fails while another backup runs, after
  // Stop, or with the database's or the file system's text.
  [[nodiscard]] Result<std::filesystem::path> RunNow();

  // Makes a backup when the settings' schedule holds the current minute; logs a failure. What
  // the scheduled job runs.
  void RunIfDue();

  // Lets no further backup start, cancels the one running (its partial copy is removed) and
  // waits for it to end. A second call does nothing.
  void Stop();

  const std::filesystem::path& dir() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::host
