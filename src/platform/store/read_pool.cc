/*
 * Lends SQLite connections to callers and takes them back when a lease is destroyed. One mutex
 * guards the idle list, the open count and the closed flag; the count covers idle and leased
 * connections and those still being opened. Connections are opened and closed outside the lock, so
 * slow file work does not block other threads. A lease calls back into its pool, so it must end
 * before the pool does.
 */
#include "platform/store/read_pool.h"

#include <iterator>
#include <thread>
#include <utility>

namespace platform::store {

// A limit below 1 becomes 1: with none allowed open, Acquire would wait until the pool closed.
ReadPool::ReadPool(std::filesystem::path file, ConnectionOptions options, int max_open,
                   int max_idle, std::chrono::seconds idle_close)
    : file_(std::move(file)),
      options_(options),
      max_open_(max_open < 1 ? 1 : max_open),
      max_idle_(max_idle < 0 ? 0 : max_idle),
      idle_close_(idle_close) {}

ReadPool::~ReadPool() { Close(); }

Result<ReadPool::Lease> ReadPool::Acquire() {
  std::unique_lock lock(mutex_);
  returned_.wait(lock, [&] { return closed_ || !idle_.empty() || open_ < max_open_; });
  if (closed_) return Fail(Error::Plain("sql: database is closed"));
  if (!idle_.empty()) {
    // The connection this thread gave back last, if it is idle: its statements, pages and
    // memo are in this core's caches. Otherwise the most recently used one.
    auto taken = std::prev(idle_.end());
    const std::thread::id self = std::this_thread::get_id();
    // Searching from the back finds this thread's latest return. A reverse iterator's base() is
    // one past its element, hence the std::prev to get the iterator that erase needs.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->returned_by == self) {
        taken = std::prev(it.base());
        break;
      }
    }
    std::unique_ptr<SqliteConnection> conn = std::move(taken->conn);
    idle_.erase(taken);
    return Lease(this, std::move(conn));
  }
  // The slot is claimed before unlocking; otherwise several threads could open at once and exceed
  // max_open_.
  ++open_;
  lock.unlock();
  auto conn = SqliteConnection::Open(file_, options_);
  if (!conn) {
    lock.lock();
    // Gives the slot back and wakes a waiter, which could otherwise sleep on although there is
    // room.
    --open_;
    returned_.notify_one();
    return Fail(conn.error());
  }
  (*conn)->memo().UseBudget(&memo_budget_);
  return Lease(this, std::move(*conn));
}

void ReadPool::Release(std::unique_ptr<SqliteConnection> conn) {
  std::unique_ptr<SqliteConnection> to_close;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || static_cast<int>(idle_.size()) >= max_idle_) {
      to_close = std::move(conn);
      --open_;
    } else {
      // Appending keeps the list in order of return, which Acquire relies on when it falls back to
      // the last entry.
      idle_.push_back(
          {std::move(conn), std::chrono::steady_clock::now(), std::this_thread::get_id()});
    }
  }
  returned_.notify_one();
  // `to_close` closes here, outside the lock.
}

void ReadPool::CloseIdle() {
  std::vector<Idle> expired;
  {
    std::lock_guard lock(mutex_);
    const auto cutoff = std::chrono::steady_clock::now() - idle_close_;
    // Compacts in place and keeps the order: if A and C of A, B, C, D have expired, B and D
    // remain.
    auto keep = idle_.begin();
    for (auto& entry : idle_) {
      if (entry.since <= cutoff) {
        expired.push_back(std::move(entry));
      } else {
        *keep++ = std::move(entry);
      }
    }
    idle_.erase(keep, idle_.end());
    open_ -= static_cast<int>(expired.size());
  }
  if (!expired.empty()) returned_.notify_all();
}

void ReadPool::Close() {
  std::vector<Idle> idle;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // A repeated call, such as the destructor's after an explicit Close, finds the list empty and
    // subtracts nothing.
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  returned_.notify_all();
}

ReadPool::Lease::Lease(ReadPool* pool, std::unique_ptr<SqliteConnection> conn)
    : pool_(pool), conn_(std::move(conn)) {}

// The moved-from lease is left with a null connection, so its destructor gives nothing back.
ReadPool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), conn_(std::move(other.conn_)) {}

ReadPool::Lease::~Lease() {
  if (conn_ != nullptr) pool_->Release(std::move(conn_));
}

}  // namespace platform::store
