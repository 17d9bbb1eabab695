#pragma once

#include <initializer_list>
#include <string_view>

namespace platform::log {

// Writes `message` to standard error after the local date and time ("2024/03/05 09:07:02 "),
// adding a line break when it lacks one. The whole line goes out in one write, so lines of
// concurrent callers never mix.
//
// Thread safety: safe from any thread.
void Print(std::string_view message);

// Prints the pieces put together as one message, as Print does, without joining them first.
void PrintPieces(std::initializer_list<std::string_view> pieces);

// Prints `message` as Print does, then ends the process at once with exit status 1.
[[noreturn]] void Fatal(std::string_view message);

// Writes `text` to standard output unchanged, in one write, without a prefix.
void Stdout(std::string_view text);

// Writes the pieces put together to standard output, as Stdout does.
void StdoutPieces(std::initializer_list<std::string_view> pieces);

// Writes `text` to standard error unchanged, in one write, without a prefix.
void Stderr(std::string_view text);

// Ends the process at once with `status` after flushing the standard streams. Background tasks
// still running are abandoned, as the stop sequence requires.
[[noreturn]] void ExitNow(int status);

// From now on Print, Stdout and Stderr only queue their text; Flush writes everything queued
// in as few writes as it can (one per stream), and a writer thread does the same every few
// milliseconds for texts nobody flushes. A busy server flushes once before each answer, so the
// lines of a request are written before its answer goes out, with one system call instead of
// one per line. Each text still goes out whole and in the order it was queued. ExitNow, Fatal,
// a normal exit and std::terminate flush first. Idempotent.
//
// Thread safety: safe from any thread.
void UseWriterThread();

// While a server thread's round is under way (platform/base/round.h), its texts are gathered
// on the thread and queued together when the round ends; Flush queues them too.
//
// Writes the texts the calling thread has queued, and all queued before them, on the calling
// thread; returns at once when another thread's write has already taken them (nothing to do
// without the writer thread).
//
// Thread safety: safe from any thread.
void Flush();

// Queues the calling thread's gathered texts (see Flush) without writing them: called before
// work is handed to another thread, so that what that thread prints comes after them.
void QueueGathered();

// Makes the texts the calling thread queues from now on wait for its own Flush instead of
// waking the writer thread: for a thread that flushes after each piece of its work, where the
// writer thread, woken on a shared core, would only take the core and find nothing left.
//
// Thread safety: affects the calling thread only.
void FlushesOwnTexts();

}  // namespace platform::log
