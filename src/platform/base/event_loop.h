#pragma once

#include "platform/base/error.h"

namespace platform {

// Whether this machine can run the program's event loops. A program built on io_uring cannot fall
// back to epoll: where the kernel refuses rings (a container's seccomp profile,
// kernel.io_uring_disabled), this names the cause instead of leaving Asio to throw from the first
// socket. Always fine in an epoll build.
Status CheckEventLoop();

}  // namespace platform
