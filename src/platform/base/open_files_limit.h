#pragma once

#include <cstdint>

#include "platform/base/error.h"

namespace platform {

// Raises the process's soft limit of open descriptors to its hard limit and returns the soft
// limit in force afterwards. A server holds one descriptor for every caller and one more for
// every call it makes upstream, so a herd of callers runs through the soft limit that systems
// hand out by default (1024, kept that low for programs that still use select(), which nothing
// here does) long before the hard limit. Never lowers the limit. Fails, leaving the limit as it
// was, when it cannot be read or set; the caller may go on with the limit it has.
[[nodiscard]] Result<std::uint64_t> RaiseOpenFilesLimit();

}  // namespace platform
