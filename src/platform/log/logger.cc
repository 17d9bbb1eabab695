#include "platform/log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/base/clock.h"
#include "platform/base/time_format.h"

namespace platform::log {
namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed console is not a reason to fail the caller
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void Print(std::string_view message) {
  std::string line = LogDate(DefaultClock().Now());
  line += ' ';
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  WriteAll(STDERR_FILENO, line);
}

void Fatal(std::string_view message) {
  Print(message);
  ExitNow(1);
}

void Stdout(std::string_view text) { WriteAll(STDOUT_FILENO, text); }

void Stderr(std::string_view text) { WriteAll(STDERR_FILENO, text); }

void ExitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace platform::log
