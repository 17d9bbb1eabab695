#include "platform/base/background_thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace platform {

void NameThisThread(std::string_view name) {
  std::array<char, 16> text{};  // the kernel keeps 15 bytes and the NUL
  const std::size_t size = std::min(name.size(), text.size() - 1);
  std::copy_n(name.data(), size, text.data());
  (void)::pthread_setname_np(::pthread_self(), text.data());
}

void RunAsBackgroundThread(std::string_view name) {
  NameThisThread(name);
  // On Linux the nice value belongs to the thread named by its id.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
}

}  // namespace platform
