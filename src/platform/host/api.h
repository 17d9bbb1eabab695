#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/request_context.h"
#include "platform/http/router.h"
#include "platform/host/services.h"

namespace platform::host {

// Creates the host's own tables in data.db that accounts and tokens need (`_admins`, and the
// built-in auth collection `users`), when missing. Part of bringing the host's tables up to date.
[[nodiscard]] Status MigrateAccounts(HostServices& services);

// Registers the host's routes: GET /api/health, the logins, the collections, records, logs and
// settings API under /api/, the administration page under /_/ and "/_" (307 to "_/"), and the
// catch-all that answers 404 for any other /api/ path and method.
[[nodiscard]] Status RegisterHostRoutes(http::Router& router, HostServices& services);

// Identity loading: the kind of identity behind `token` (an administrator's or a user's valid,
// unexpired token), or guest. Never fails.
http::AuthKind IdentifyToken(HostServices& services, std::string_view token);

// Runs `admin create|update|delete ...` with `args` (the words after "admin"); prints its result
// on standard output. Fails with a one-line message for a malformed email, a short password, an
// unknown account or a wrong number of arguments.
[[nodiscard]] Status RunAdminCommand(HostServices& services, const std::vector<std::string>& args);

}  // namespace platform::host
