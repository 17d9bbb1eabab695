#pragma once

#include <string_view>

namespace platform {

// Names the calling thread as `top -H`, `ps -L` and profilers show it (at most 15 bytes are
// kept). Failing to name it changes nothing else.
void NameThisThread(std::string_view name);

// Names the calling thread and lowers its scheduling priority (nice 10). A background thread
// (the store's writer, the log writers) calls it first, so that when cores are short the
// threads that answer requests run before it: a save or a batch of log lines waits a little,
// an answer does not. Failing to lower it changes nothing else.
void RunAsBackgroundThread(std::string_view name);

}  // namespace platform
