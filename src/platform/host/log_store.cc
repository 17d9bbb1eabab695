#include "platform/host/log_store.h"

#include <openssl/rand.h>

#include <boost/json.hpp>

#include "platform/base/background_thread.h"
#include "platform/base/clock.h"
#include "platform/base/time_format.h"
#include "platform/base/utf8.h"
#include "platform/log/logger.h"

namespace platform::host {
namespace {

namespace json = boost::json;

// Every request log entry is an error-level entry of the host's log.
constexpr int kLevelError = 8;

// A 15-character id from [a-z0-9], as record ids are made.
std::string NewId() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string id;
  while (id.size() < 15) {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) continue;
    for (unsigned char b : bytes) {
      // 252 is the largest multiple of 36 below 256: no bias.
      if (b < 252 && id.size() < 15) id += kAlphabet[b % kAlphabet.size()];
    }
  }
  return id;
}

// The attributes in their fixed order; the addresses only when the host logs them. Texts that
// come from the request (headers, a decoded target) may hold bytes that are not UTF-8; they are
// replaced, so that the stored document stays JSON that the log API can read back.
std::string EntryData(const http::RequestLogEntry& e) {
  json::object data;
  data["type"] = "request";
  if (e.exec_time_ms) data["execTime"] = *e.exec_time_ms;
  data["error"] = ReplaceInvalidUtf8(e.error);
  data["details"] = ReplaceInvalidUtf8(e.details);
  data["url"] = ReplaceInvalidUtf8(e.url);
  data["method"] = ReplaceInvalidUtf8(e.method);
  data["status"] = e.status;
  data["auth"] = e.auth;
  data["referer"] = ReplaceInvalidUtf8(e.referer);
  data["userAgent"] = ReplaceInvalidUtf8(e.user_agent);
  if (e.log_ip) {
    data["userIp"] = ReplaceInvalidUtf8(e.user_ip);
    data["remoteIp"] = e.remote_ip;
  }
  return json::serialize(data);
}

}  // namespace

LogStore::LogStore(store::RecordStore& db, const Settings& settings)
    : db_(db), settings_(settings) {}

LogStore::~LogStore() {
  if (writer_.joinable()) (void)FlushAndStop();
}

void LogStore::Add(http::RequestLogEntry entry) {
  if (settings_.Get().logs_max_days <= 0) return;  // no request log is kept
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || pending_.size() >= kMaxPending) return;
    pending_.push_back(std::move(entry));
    if (pending_.size() < kBatchSize) return;
  }
  wake_.notify_one();
}

void LogStore::Start() {
  std::lock_guard lock(mutex_);
  if (started_ || stopping_) return;
  started_ = true;
  writer_ = std::thread([this] {
    RunAsBackgroundThread("request-log");
    Run();
  });
}

Status LogStore::FlushAndStop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable()) writer_.join();
  // Never started: write what was queued on this thread.
  std::deque<http::RequestLogEntry> rest;
  {
    std::lock_guard lock(mutex_);
    rest.swap(pending_);
  }
  if (!rest.empty()) return WriteBatch(std::move(rest));
  std::lock_guard lock(mutex_);
  return last_write_;
}

Status LogStore::DeleteExpired() {
  // A start that could not read the settings runs on the default retention, which may be
  // shorter than the stored one: the entries that one keeps are left for a start that reads it.
  if (settings_.StoredUnreadable()) return {};
  const int days = settings_.Get().logs_max_days;
  const std::string cutoff =
      RecordTime(DefaultClock().Now() - std::chrono::hours(24) * std::max(days, 0));
  return db_.WriteAndWait([cutoff](store::WriteSession& session) {
    return session.Exec("DELETE FROM _logs WHERE created <= {:cutoff}", {{"cutoff", cutoff}});
  });
}

void LogStore::Run() {
  // Entries past the retention go once at the start; after that the host's scheduler removes
  // them every day (log_upkeep.h).
  bool expired_removed = false;
  for (;;) {
    std::deque<http::RequestLogEntry> batch;
    bool stop = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, kBatchDelay,
                     [this] { return stopping_ || pending_.size() >= kBatchSize; });
      stop = stopping_;
      batch.swap(pending_);
    }
    if (!batch.empty()) {
      Status written = WriteBatch(std::move(batch));
      if (!written) log::Print("Failed to write the request log: " + written.error().text());
      std::lock_guard lock(mutex_);
      last_write_ = written;
    }
    if (stop) return;
    if (!expired_removed) {
      expired_removed = true;
      if (Status deleted = DeleteExpired(); !deleted) {
        log::Print("Failed to remove old request log entries: " + deleted.error().text());
      }
    }
  }
}

Status LogStore::WriteBatch(std::deque<http::RequestLogEntry> batch) {
  const std::string now = RecordTime(DefaultClock().Now());
  return db_.WriteAndWait([&batch, &now](store::WriteSession& session) -> Status {
    for (const http::RequestLogEntry& entry : batch) {
      Status inserted = session.Exec(
          "INSERT INTO _logs (id, level, message, data, created, updated) VALUES ({:id}, "
          "{:level}, {:message}, {:data}, {:now}, {:now})",
          {{"id", NewId()},
           {"level", static_cast<std::int64_t>(kLevelError)},
           {"message", entry.message},
           {"data", EntryData(entry)},
           {"now", now}});
      if (!inserted) return inserted;
    }
    return {};
  });
}

}  // namespace platform::host
