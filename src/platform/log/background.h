#pragma once

#include <functional>
#include <string>

#include "platform/base/error.h"
#include "platform/base/task.h"

namespace platform {

// Starts `work` on the shared background pool and returns at once. A failure that `work` returns
// is logged once as its text; an exception that escapes it is logged with `name`. Nothing waits
// for it; work still queued when the process exits is abandoned.
//
// Thread safety: may be called from any thread.
void SpawnBackground(std::string name, std::function<Status()> work);

// Runs `work` on the background pool and resumes the calling coroutine on its own executor with
// what `work` returned: for a handler's blocking work (a password hash, a write that waits for
// the writer thread, a backup), so that the I/O thread goes on answering its other connections
// meanwhile. An exception that escapes `work` is thrown again in the calling coroutine.
Task<Status> RunBlocking(std::function<Status()> work);

// Waits until no work started by RunBlocking runs any more. Such work holds its caller's
// references (a request's context) and resumes it on the caller's executor: whoever destroys
// the event loops those callers live on waits for it first.
//
// Thread safety: may be called from any thread but the pool's own.
void WaitForBlockingWork();

}  // namespace platform
