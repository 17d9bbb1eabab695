#pragma once

namespace platform {

// The number of cores this process may run on (taskset, cgroup cpusets), which can be far fewer
// than the machine has. At least 1.
unsigned UsableCores();

}  // namespace platform
