#include "platform/base/background_thread.h"

#include <sys/resource.h>
#include <unistd.h>

namespace platform {

void RunAsBackgroundThread() {
  // On Linux the nice value belongs to the thread named by its id.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
}

}  // namespace platform
