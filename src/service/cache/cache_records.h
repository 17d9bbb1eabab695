#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/store/record_store.h"

namespace service::cache {

// The response cache lives in two collections of the record store: `trains` (train-list answers,
// with the stations of the first request stored under a key) and `tovrane` (next-train answers).
// A record is keyed by `hash`, the `from` station followed by the `to` station with no separator,
// and answers a lookup while its `ts` is at least the current Unix second minus 120 and not after
// the current second.

// How long, in seconds, a cached answer stays fresh; the bound is inclusive.
inline constexpr std::int64_t kFreshSeconds = 120;

// A row of `trains` as a lookup reads it; each field is bound to the column of its lower-case name.
struct GetTrainsRec {
  std::string From;
  std::string To;
  std::string Body;
  std::int64_t Ts = 0;
  std::string Hash;
};

// A row of `tovrane` as a lookup reads it.
struct GetTovraneRec {
  std::string Hash;
  std::string Body;
  std::int64_t Ts = 0;
};

// Returns the first row of `trains` whose hash is `hash` and whose ts is at least `now` - 120,
// read on the store's read connections. Every failure is a miss (nullopt) and is not logged: no
// row, a missing table or column, NULL in a text column, a ts that is not a whole number, a ts
// after `now` (saved before the clock was set back), or any other database error. Columns that the
// record has no field for are ignored; a field whose column is missing stays empty.
std::optional<GetTrainsRec> findTrainRec(const platform::store::RecordStore& store,
                                         std::string_view hash, std::int64_t now);

// As findTrainRec, for `tovrane`.
std::optional<GetTovraneRec> findTovraneRec(const platform::store::RecordStore& store,
                                            std::string_view hash, std::int64_t now);

// The writers. Each one logs "$$:saveTrainRec" (or "$$:saveTovraneRec"), finds the collection and
// the records whose hash is `hash`, and then either updates the first of them ("-- Update train";
// body and ts only, so `from`, `to` and `hash` keep the values of the first insert) or inserts a
// new record ("-- Insert new train"; from, to, body, ts and hash). Any failure is logged as its
// text and returned.
//
// The session versions run inside a write that the caller opened (RecordStore::Write or
// WriteAndWait), so that the find and the save share one transaction on the write connection.
[[nodiscard]] platform::Status saveTrainRec(platform::store::WriteSession& session,
                                            std::string_view from, std::string_view to,
                                            std::string_view body, std::int64_t ts,
                                            std::string_view hash);
[[nodiscard]] platform::Status saveTovraneRec(platform::store::WriteSession& session,
                                              std::string_view hash, std::string_view body,
                                              std::int64_t ts);

// Queue the writer on the store's writer thread and return at once: this is the background save a
// handler starts after a miss. A failure is logged by the writer and once more by the store when
// it rolls the write back; nothing retries beyond the store's own "database is locked" retries.
void StartSaveTrainRec(platform::store::RecordStore& store, std::string from, std::string to,
                       std::string body, std::int64_t ts, std::string hash);
void StartSaveTovraneRec(platform::store::RecordStore& store, std::string hash, std::string body,
                         std::int64_t ts);

}  // namespace service::cache
