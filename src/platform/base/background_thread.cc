#include "platform/base/background_thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace platform {
namespace {

constexpr int kBackgroundNice = 10;
// How long a background thread runs before the scheduler may hand its core back to an I/O
// thread that is waiting. The default slice (about 3 ms on a machine with 8 cores or more) lets
// a burst of background work, such as the departures client finishing a wave of transfers, hold
// up every answer on that core for that long; in short slices it interleaves with them.
constexpr std::uint64_t kBackgroundSliceNanos = 300'000;

// The kernel's struct sched_attr, which glibc does not declare.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
};

// Kernels from 6.12 on take a fair thread's slice from sched_runtime; older ones refuse or
// ignore it, and the plain nice value is set then.
bool SetNiceAndSlice(int nice, std::uint64_t slice_nanos) {
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.sched_policy = SCHED_OTHER;
  attr.sched_nice = nice;
  attr.sched_runtime = slice_nanos;
  return ::syscall(SYS_sched_setattr, 0, &attr, 0U) == 0;
}

}  // namespace

void NameThisThread(std::string_view name) {
  std::array<char, 16> text{};  // the kernel keeps 15 bytes and the NUL
  const std::size_t size = std::min(name.size(), text.size() - 1);
  std::copy_n(name.data(), size, text.data());
  (void)::pthread_setname_np(::pthread_self(), text.data());
}

void RunAsBackgroundThread(std::string_view name) {
  NameThisThread(name);
  if (SetNiceAndSlice(kBackgroundNice, kBackgroundSliceNanos)) return;
  // On Linux the nice value belongs to the thread named by its id.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBackgroundNice);
}

}  // namespace platform
