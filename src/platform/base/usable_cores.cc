/*
 * Counts the cores in the calling thread's affinity mask, doubling the mask's size until the
 * kernel accepts it, and falls back to the hardware count when no mask can be read.
 */
#include "platform/base/usable_cores.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace platform {

unsigned UsableCores() {
  for (int size = 1024; size <= 1 << 16; size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    const int got = ::sched_getaffinity(0, bytes, set);
    // Saved at once, since CPU_FREE may change errno.
    const int error = errno;
    const int count = got == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (got == 0) return count > 0 ? static_cast<unsigned>(count) : 1u;
    if (error != EINVAL) break;  // EINVAL: the set is too small for this kernel; try larger
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace platform
