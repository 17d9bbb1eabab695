#pragma once

#include "platform/base/error.h"
#include "platform/host/services.h"
#include "platform/store/record_store.h"

namespace platform::host {

// Brings the host's own tables up to date: first in data.db (`_migrations`, `_params` holding
// the settings, `_collections` as the record store lays it out, a definition that names one
// field id twice cut to one entry per id, then the accounts through MigrateAccounts), then in
// logs.db (`_migrations`, `_logs`). Each step runs once, in its own transaction, and is
// recorded in `_migrations` of its database.
//
// The tables, as this step creates them when missing:
//   _migrations  (file TEXT PRIMARY KEY, applied INTEGER)          applied: Unix microseconds
//   _params      (id TEXT PRIMARY KEY, value JSON, created TEXT, updated TEXT)
//   _logs        (id TEXT PRIMARY KEY, level INTEGER, message TEXT, data JSON '{}',
//                 created TEXT, updated TEXT), indexed on created and level
//
// Fails with the first failing step's text; steps already applied stay applied.
[[nodiscard]] Status MigrateHostTables(HostServices& services, store::RecordStore& logs_db);

}  // namespace platform::host
