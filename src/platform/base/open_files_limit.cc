/*
 * Lifts the soft descriptor limit to the hard one, turning a failed system call into an Error with
 * errno's text.
 */
#include "platform/base/open_files_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {

Result<std::uint64_t> RaiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Fail(
        Error::Plain(std::string("reading the limit of open files: ") + std::strerror(errno)));
  }
  if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
  // Kept for the failure message, since the next line overwrites the soft limit in the struct.
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Fail(Error::Plain("raising the limit of open files from " + std::to_string(before) +
                             ": " + std::strerror(errno)));
  }
  return limit.rlim_cur;
}

}  // namespace platform
