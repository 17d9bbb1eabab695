#include "platform/base/event_loop.h"

#include <cstring>
#include <string>

#if defined(BOOST_ASIO_HAS_IO_URING)
#include <liburing.h>

#include <algorithm>

namespace {

// Asio sets up every event loop's ring for 16,384 submissions: 1.5 MiB of ring memory mapped into
// the process per I/O thread, nearly all of it never used. Asio hands its submissions to the
// kernel in batches of 128, and at once whenever the ring is full, so a smaller ring costs at
// most an extra system call in a very busy turn. This definition takes the place of liburing's
// for the whole program (liburing is a shared library), and sizes the rings through liburing's
// other entry point.
constexpr unsigned kRingEntries = 1024;

}  // namespace

extern "C" int io_uring_queue_init(unsigned entries, struct io_uring* ring, unsigned flags) {
  io_uring_params params;
  std::memset(&params, 0, sizeof params);
  params.flags = flags;
  return io_uring_queue_init_params(std::min(entries, kRingEntries), ring, &params);
}
#endif

namespace platform {

Status CheckEventLoop() {
#if defined(BOOST_ASIO_HAS_IO_URING)
  io_uring ring;
  const int result = io_uring_queue_init(8, &ring, 0);
  if (result < 0) {
    return Fail(Error::Plain(
        std::string("this program's event loop runs on io_uring, which this system refuses (") +
        std::strerror(-result) +
        "); a build configured with -DTOVRANE_IO_URING=OFF runs on epoll"));
  }
  io_uring_queue_exit(&ring);
#endif
  return {};
}

}  // namespace platform
