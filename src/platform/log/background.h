#pragma once

#include <functional>
#include <string>

#include "platform/base/error.h"

namespace platform {

// Starts `work` on the shared background pool and returns at once. A failure that `work` returns
// is logged once as its text; an exception that escapes it is logged with `name`. Nothing waits
// for it; work still queued when the process exits is abandoned.
//
// Thread safety: may be called from any thread.
void SpawnBackground(std::string name, std::function<Status()> work);

}  // namespace platform
