#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/base/error.h"
#include "platform/host/settings.h"
#include "platform/http/server.h"
#include "platform/store/record_store.h"

namespace platform::host {

// The host's request log in logs.db, table `_logs`. Entries are queued by the front door and
// written in batches by a writer thread of the log store's own, one transaction per batch.
// Entries older than the settings' logs_max_days are removed once when the writer starts and then
// daily by the host's scheduler (log_upkeep.h).
//
// Thread safety: Add is safe from any thread; Start and FlushAndStop are called by the host.
class LogStore {
 public:
  // `db` (logs.db) and `settings` must outlive the log store.
  LogStore(store::RecordStore& db, const Settings& settings);
  ~LogStore();
  LogStore(const LogStore&) = delete;
  LogStore& operator=(const LogStore&) = delete;

  // The database of the log, for the routes that read it.
  store::RecordStore& db() { return db_; }

  // Queues `entry`; dropped when logs_max_days is 0, when the writer has stopped, or when more
  // than kMaxPending entries wait already.
  void Add(http::RequestLogEntry entry);

  // Starts the writer thread; a second call does nothing.
  void Start();
  // Writes out the pending entries and stops the writer; entries added later are dropped.
  // Returns the failure of the last batch written, if it failed.
  [[nodiscard]] Status FlushAndStop();

  // Removes the entries older than logs_max_days days (all of them for 0) now; removes nothing
  // while the stored settings are unreadable (Settings::StoredUnreadable).
  [[nodiscard]] Status DeleteExpired();

  static constexpr std::size_t kMaxPending = 10000;
  static constexpr std::size_t kBatchSize = 200;
  static constexpr std::chrono::seconds kBatchDelay{2};

 private:
  void Run();
  [[nodiscard]] Status WriteBatch(std::deque<http::RequestLogEntry> batch);

  store::RecordStore& db_;
  const Settings& settings_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<http::RequestLogEntry> pending_;
  bool started_ = false;
  bool stopping_ = false;
  Status last_write_;
  std::thread writer_;
};

}  // namespace platform::host
