#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/store/row_memo.h"
#include "platform/store/sqlite_connection.h"

namespace platform::store {

// A pool of read connections to one database file: at most `max_open` open at once (a caller
// waits for one to come back beyond that), at most `max_idle` kept when they come back, and
// idle ones closed by CloseIdle once they have waited `idle_close`.
//
// Thread safety: safe for concurrent use.
class ReadPool {
 public:
  class Lease;

  // What the memos of the pool's connections hold together at most (each one on its own at
  // most RowMemo::kMaxBytes).
  static constexpr std::size_t kMemoBudgetBytes = std::size_t{32} << 20;

  ReadPool(std::filesystem::path file, ConnectionOptions options, int max_open, int max_idle,
           std::chrono::seconds idle_close);
  ~ReadPool();

  // Hands out an idle connection (the one this thread gave back last, if idle; else the one
  // given back last), or opens a new one, waiting while `max_open` are in use.
  // Fails when a new connection cannot be opened or the pool is closed.
  [[nodiscard]] Result<Lease> Acquire();
  // Closes the connections that have been idle for `idle_close` or longer.
  void CloseIdle();
  // Closes every idle connection and refuses new leases; leased ones close as they come back.
  void Close();

  // A connection lent to one caller; it goes back to the pool when the lease ends.
  class Lease {
   public:
    Lease(ReadPool* pool, std::unique_ptr<SqliteConnection> conn);
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    SqliteConnection& operator*() const { return *conn_; }
    SqliteConnection* operator->() const { return conn_.get(); }

   private:
    ReadPool* pool_;
    std::unique_ptr<SqliteConnection> conn_;
  };

 private:
  struct Idle {
    std::unique_ptr<SqliteConnection> conn;
    std::chrono::steady_clock::time_point since;
    std::thread::id returned_by;
  };
  void Release(std::unique_ptr<SqliteConnection> conn);

  const std::filesystem::path file_;
  const ConnectionOptions options_;
  const int max_open_;
  const int max_idle_;
  const std::chrono::seconds idle_close_;
  // Before the connections, so that it outlives their memos.
  MemoBudget memo_budget_{kMemoBudgetBytes};
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<Idle> idle_;  // the most recently returned last
  int open_ = 0;
  bool closed_ = false;
};

}  // namespace platform::store
