/*
 * Serves the backups of data.db to administrators: one route lists the backup files, the other
 * makes a backup at once. Both check the administrator first and describe a file through
 * BackupJson, which reads size and time from the file system on each request. The backup service
 * may be null, and the two routes treat that differently.
 */
#include "platform/host/api_backups.h"

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "platform/base/time_format.h"
#include "platform/host/api_support.h"
#include "platform/host/backups.h"

namespace platform::host {
namespace {

namespace fs = std::filesystem;

// A file that vanishes between the listing and this call does not fail the request: its size
// becomes 0 and its time an empty string.
boost::json::object BackupJson(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  boost::json::object out;
  out["name"] = path.filename().string();
  // The size must be stored before the next file system call, which overwrites `ec`.
  out["size"] = ec ? std::int64_t{0} : static_cast<std::int64_t>(size);
  // The modification time, read as the system clock's time.
  const auto modified = fs::last_write_time(path, ec);
  out["modified"] = ec ? std::string() : RecordTime(std::chrono::file_clock::to_sys(modified));
  return out;
}

Status ListBackupsRoute(HostServices& services, http::RequestContext& ctx) {
  if (auto ok = api::RequireAdmin(services, ctx); !ok) return ok;
  boost::json::array items;
  // Without a backup service the answer is still 200, with an empty list.
  if (services.backups != nullptr) {
    auto listed = ListBackups(services.backups->dir());
    if (!listed) return Fail(listed.error());
    for (const fs::path& path : *listed) items.push_back(BackupJson(path));
  }
  return ctx.Json(200, boost::json::object{{"items", std::move(items)}});
}

Status CreateBackupRoute(HostServices& services, http::RequestContext& ctx) {
  if (auto ok = api::RequireAdmin(services, ctx); !ok) return ok;
  if (auto ok = api::CheckAnswerFields(ctx); !ok) return ok;
  // Unlike the listing, making a backup cannot go on without the service, so this answers 400.
  if (services.backups == nullptr) {
    return Fail(api::BadRequest("Backups are not available in this run."));
  }
  auto made = services.backups->RunNow();
  if (!made) return Fail(api::BadRequest("The backup failed: " + made.error().text()));
  return ctx.Json(200, BackupJson(*made));
}

}  // namespace

Status RegisterBackupRoutes(http::Router& router, HostServices& services) {
  if (auto ok = router.Add("GET", "/api/backups", api::Handle(services, ListBackupsRoute)); !ok) {
    return ok;
  }
  return router.Add("POST", "/api/backups", api::Handle(services, CreateBackupRoute));
}

}  // namespace platform::host
