#pragma once

namespace platform {

// Lowers the calling thread's scheduling priority (nice 10). A background thread (the store's
// writer, the log writers) calls it first, so that when cores are short the threads that answer
// requests run before it: a save or a batch of log lines waits a little, an answer does not.
// Failing to lower it changes nothing else.
void RunAsBackgroundThread();

}  // namespace platform
