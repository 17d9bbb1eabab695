#pragma once

#include <string>

#include "platform/host/settings.h"
#include "platform/store/record_store.h"

namespace platform::host {

class Backups;
class LogStore;

// The host's parts that its API routes, identity loading and admin commands share. Owned by the
// host; alive until the process exits.
struct HostServices {
  store::RecordStore* store = nullptr;  // data.db
  LogStore* logs = nullptr;             // logs.db
  Settings* settings = nullptr;
  std::string encryption_env;
  bool dev = false;
  Backups* backups = nullptr;           // null when the run makes no backups (admin commands)
};

}  // namespace platform::host
