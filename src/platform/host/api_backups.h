#pragma once

#include "platform/base/error.h"
#include "platform/host/services.h"
#include "platform/http/router.h"

namespace platform::host {

// Registers the admin-only backups API: GET /api/backups lists the backups of data.db, newest
// first, as {"items":[{"name","size","modified"}]}; POST /api/backups makes one now (and keeps
// the newest backups_max_keep) and answers its item.
[[nodiscard]] Status RegisterBackupRoutes(http::Router& router, HostServices& services);

}  // namespace platform::host
