#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/store/value.h"

namespace platform::store {

// The bytes that the memos of a pool's connections hold together. Every read connection keeps
// its own memo, and a busy server rotates many of them, so each one may grow large only while
// the others leave room: the memos' sum stays under one bound.
//
// Thread safety: safe for concurrent use.
class MemoBudget {
 public:
  explicit MemoBudget(std::size_t max_bytes) : max_bytes_(max_bytes) {}
  // Takes `bytes` out of the budget; false, taking nothing, when that much is not left.
  bool TryTake(std::size_t bytes);
  void Give(std::size_t bytes);
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t max_bytes_;
  std::atomic<std::size_t> used_{0};
};

// The first rows that one read connection's lookups found, by statement text and parameters,
// for as long as the database is unchanged: a lookup asked again within a round gets the row
// it got before without running its statement. The rows belong to one database state, named
// by the connection's PRAGMA data_version, which moves on every commit from any connection;
// Begin with another version forgets them all. A lookup that found no row is remembered too.
//
// The statements must give the same row for the same parameters in the same database state
// (no random(), no reading of the clock): the lookups pass the moment they compare with as a
// parameter.
//
// Thread safety: none; it belongs to its connection, which one thread uses at a time.
class RowMemo {
 public:
  // What the memo holds at most: past it, everything is forgotten and kept anew. A thousand
  // departure boards of 6 KB fit.
  static constexpr std::size_t kMaxBytes = std::size_t{8} << 20;
  // A memo that filled up having answered fewer lookups than it kept rows (more keys are asked
  // for than it holds) does not pay for its copies: it then lets this many lookups per row it
  // held go by without keeping anything, and tries again.
  static constexpr std::size_t kRestPerRow = 8;

  RowMemo() = default;
  RowMemo(const RowMemo&) = delete;
  RowMemo& operator=(const RowMemo&) = delete;
  ~RowMemo() { Clear(); }

  // Shares `budget` (which must outlive the memo) with other memos: a row is kept only while
  // the budget has room for it, beside the memo's own bound.
  void UseBudget(MemoBudget* budget) { budget_ = budget; }

  // Starts a round in the database state `version`.
  void Begin(std::int64_t version);
  // The row remembered for `sql` with `params`: null when not known, an empty optional when
  // the lookup found no row.
  const std::optional<Row>* Find(std::string_view sql, const Params& params);
  // Remembers what the lookup of `sql` with `params` found (nullopt: no row).
  void Keep(std::string_view sql, const Params& params, const std::optional<Row>& row);
  void Clear();

  std::size_t size() const { return rows_.size(); }
  bool resting() const { return resting_ > 0; }

 private:
  // Builds the key of `sql` with `params` in key_.
  void MakeKey(std::string_view sql, const Params& params);

  MemoBudget* budget_ = nullptr;
  std::int64_t version_ = -1;
  std::unordered_map<std::string, std::optional<Row>> rows_;
  std::size_t bytes_ = 0;
  std::size_t answered_ = 0;  // lookups answered since the memo last started empty
  std::size_t resting_ = 0;   // lookups still to go by without keeping
  std::string key_;           // kept for its capacity
};

}  // namespace platform::store
