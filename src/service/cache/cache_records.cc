#include "service/cache/cache_records.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/log/logger.h"

namespace service::cache {
namespace {

using platform::store::Collection;
using platform::store::Params;
using platform::store::Record;
using platform::store::Row;
using platform::store::Value;
using platform::store::WriteSession;

constexpr std::string_view kFindTrain = "SELECT * FROM trains WHERE hash = {:hash} and ts >= {:ts}";
constexpr std::string_view kFindTovrane =
    "SELECT * FROM tovrane WHERE hash = {:hash} and ts >= {:ts}";

// Stores column `name` of `row` into text field `out`: a missing column leaves it empty, NULL
// does not convert (false); numbers take their decimal form. A text is moved out of a row of
// the caller's own, not copied (the body is kilobytes): scan each column once. A row the store
// remembers (const) is copied from.
template <class AnyRow>
bool ScanText(AnyRow& row, std::string_view name, std::string& out) {
  auto* v = row.Get(name);
  if (v == nullptr) return true;
  if (auto* s = std::get_if<std::string>(v)) {
    if constexpr (std::is_const_v<AnyRow>) {
      out = *s;
    } else {
      out = std::move(*s);
    }
  } else if (const auto* i = std::get_if<std::int64_t>(v)) {
    out = std::to_string(*i);
  } else if (const auto* d = std::get_if<double>(v)) {
    out = fmt::format("{}", *d);
  } else {
    return false;
  }
  return true;
}

// Stores column `name` into integer field `out`: only a whole number in range converts; NULL,
// a fraction or a text that is not an integer does not.
bool ScanInt(const Row& row, std::string_view name, std::int64_t& out) {
  const Value* v = row.Get(name);
  if (v == nullptr) return true;
  if (const auto* i = std::get_if<std::int64_t>(v)) {
    out = *i;
    return true;
  }
  if (const auto* d = std::get_if<double>(v)) {
    // 2^63 as a double: anything from here up does not fit.
    if (std::trunc(*d) != *d || *d < -9223372036854775808.0 || *d >= 9223372036854775808.0) {
      return false;
    }
    out = static_cast<std::int64_t>(*d);
    return true;
  }
  if (const auto* s = std::get_if<std::string>(v)) {
    const char* end = s->data() + s->size();
    auto [ptr, ec] = std::from_chars(s->data(), end, out);
    return ec == std::errc() && ptr == end && !s->empty();
  }
  return false;
}

// Runs a freshness lookup and hands its row to `scan` (a Row of its own, or the const one the
// store remembers, which is not copied first); nullopt on any failure.
//
// A row stamped after `now` is a miss too: it was saved before the wall clock was set back, so
// its age is unknown and may be far beyond the window (set back an hour, it would otherwise pass
// for fresh for that hour). The next save for its key stamps it anew.
template <class Scan>
auto FindFresh(const platform::store::RecordStore& store, std::string_view sql,
               std::string_view hash, std::int64_t now, Scan scan)
    -> decltype(scan(std::declval<Row&>())) {
  const Params params = {{"hash", std::string(hash)}, {"ts", now - kFreshSeconds}};
  Row scratch;
  auto row = store.LookupRowIn(sql, params, scratch);
  if (!row) return std::nullopt;
  auto rec = *row == &scratch ? scan(scratch) : scan(**row);
  // Reset rather than returned as nullopt, so that the one named result is returned in place.
  if (rec && rec->Ts > now) rec.reset();
  return rec;
}

// Logs a writer's failure as its text and hands it back.
platform::Status Logged(const platform::Error& error) {
  platform::log::Print(error.FullText());
  return platform::Fail(error);
}

// Finds the collection `name` and the records under `hash`; the first step of both writers.
platform::Result<std::pair<Collection, std::vector<Record>>> FindByHash(WriteSession& session,
                                                                        std::string_view name,
                                                                        std::string_view hash) {
  auto collection = session.FindCollectionByNameOrId(name);
  if (!collection) return platform::Fail(collection.error());
  auto records =
      session.FindRecordsByFilter(*collection, "hash = {:hash}", {{"hash", std::string(hash)}});
  if (!records) return platform::Fail(records.error());
  return std::make_pair(std::move(*collection), std::move(*records));
}

}  // namespace

std::optional<GetTrainsRec> findTrainRec(const platform::store::RecordStore& store,
                                         std::string_view hash, std::int64_t now) {
  return FindFresh(store, kFindTrain, hash, now, [](auto& row) -> std::optional<GetTrainsRec> {
    GetTrainsRec rec;
    if (!ScanText(row, "from", rec.From) || !ScanText(row, "to", rec.To) ||
        !ScanText(row, "body", rec.Body) || !ScanInt(row, "ts", rec.Ts) ||
        !ScanText(row, "hash", rec.Hash)) {
      return std::nullopt;
    }
    return rec;
  });
}

std::optional<GetTovraneRec> findTovraneRec(const platform::store::RecordStore& store,
                                            std::string_view hash, std::int64_t now) {
  return FindFresh(store, kFindTovrane, hash, now, [](auto& row) -> std::optional<GetTovraneRec> {
    GetTovraneRec rec;
    if (!ScanText(row, "hash", rec.Hash) || !ScanText(row, "body", rec.Body) ||
        !ScanInt(row, "ts", rec.Ts)) {
      return std::nullopt;
    }
    return rec;
  });
}

platform::Status saveTrainRec(WriteSession& session, std::string_view from, std::string_view to,
                              std::string_view body, std::int64_t ts, std::string_view hash) {
  platform::log::Print("$$:saveTrainRec");
  auto found = FindByHash(session, "trains", hash);
  if (!found) return Logged(found.error());
  auto& [collection, records] = *found;
  if (!records.empty()) {
    platform::log::Print("-- Update train\n");
    // The stations and key stay those of the first insert.
    Record& record = records.front();
    record.Set("body", std::string(body));
    record.Set("ts", ts);
    if (auto saved = session.Save(record); !saved) return Logged(saved.error());
    return {};
  }
  platform::log::Print("-- Insert new train\n");
  Record record = session.NewRecord(collection);
  record.Set("from", std::string(from));
  record.Set("to", std::string(to));
  record.Set("body", std::string(body));
  record.Set("ts", ts);
  record.Set("hash", std::string(hash));
  if (auto saved = session.Save(record); !saved) return Logged(saved.error());
  return {};
}

platform::Status saveTovraneRec(WriteSession& session, std::string_view hash, std::string_view body,
                                std::int64_t ts) {
  platform::log::Print("$$:saveTovraneRec");
  auto found = FindByHash(session, "tovrane", hash);
  if (!found) return Logged(found.error());
  auto& [collection, records] = *found;
  if (!records.empty()) {
    platform::log::Print("-- Update tovrane\n");
    Record& record = records.front();
    record.Set("body", std::string(body));
    record.Set("ts", ts);
    if (auto saved = session.Save(record); !saved) return Logged(saved.error());
    return {};
  }
  platform::log::Print("-- Insert new tovrane\n");
  Record record = session.NewRecord(collection);
  record.Set("body", std::string(body));
  record.Set("ts", ts);
  record.Set("hash", std::string(hash));
  if (auto saved = session.Save(record); !saved) return Logged(saved.error());
  return {};
}

void StartSaveTrainRec(platform::store::RecordStore& store, std::string from, std::string to,
                       std::string body, std::int64_t ts, std::string hash) {
  store.Write("saveTrainRec", [from = std::move(from), to = std::move(to), body = std::move(body),
                               ts, hash = std::move(hash)](WriteSession& session) {
    return saveTrainRec(session, from, to, body, ts, hash);
  });
}

void StartSaveTovraneRec(platform::store::RecordStore& store, std::string hash, std::string body,
                         std::int64_t ts) {
  store.Write("saveTovraneRec",
              [hash = std::move(hash), body = std::move(body), ts](WriteSession& session) {
                return saveTovraneRec(session, hash, body, ts);
              });
}

}  // namespace service::cache
