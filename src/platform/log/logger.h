#pragma once

#include <string_view>

namespace platform::log {

// Writes `message` to standard error after the local date and time ("2024/03/05 09:07:02 "),
// adding a line break when it lacks one. The whole line goes out in one write, so lines of
// concurrent callers never mix.
//
// Thread safety: safe from any thread.
void Print(std::string_view message);

// Prints `message` as Print does, then ends the process at once with exit status 1.
[[noreturn]] void Fatal(std::string_view message);

// Writes `text` to standard output unchanged, in one write, without a prefix.
void Stdout(std::string_view text);

// Writes `text` to standard error unchanged, in one write, without a prefix.
void Stderr(std::string_view text);

// Ends the process at once with `status` after flushing the standard streams. Background tasks
// still running are abandoned, as the stop sequence requires.
[[noreturn]] void ExitNow(int status);

}  // namespace platform::log
