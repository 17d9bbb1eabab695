#pragma once

#include <functional>

namespace platform::round {

// A server's I/O thread answers the requests that became ready together in rounds. Work that a
// request begins and that can be finished once for all the requests of a round (a read
// transaction that the round's cache lookups share, log lines queued on the way) is handed to
// AtEnd and finished when the round ends, before any of the round's answers is written.
//
// Everything here is per thread: a thread runs rounds only after Join, and only its own.

// Makes the calling thread run rounds. `post` queues a function to run on this thread after
// the work already queued there (the server posts to the thread's own event loop); the round's
// end is posted that way.
void Join(std::function<void(std::function<void()>)> post);
// Ends the round under way, if any, and stops running rounds on the calling thread (a leaving
// I/O thread, so nothing is left open once its loop has stopped).
void Leave();
// Whether the calling thread runs rounds.
bool Joined();
// Registers `finish` to run when the calling thread's round ends, and posts the end if this is
// the round's first. On a thread that has not joined, `finish` runs at once.
void AtEnd(std::function<void()> finish);
// Whether an end has been posted on the calling thread and has not run yet.
bool EndPending();
// Runs the functions registered for the calling thread's round, in the order they came, and
// starts a new round. The posted end calls it; Leave calls it too.
void End();

}  // namespace platform::round
