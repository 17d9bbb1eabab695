#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/base/error.h"

namespace platform::cron {

// A cron-style scheduler: checks its jobs once per tick (first at the next whole minute strictly
// after Start, then every `interval`), reading the time in a zone `utc_offset` east of UTC, and
// starts each due job on a task of its own without waiting for it. A tick that fires while the
// previous one is still being handled is dropped.
//
// Thread safety: Add and Start may be called from any thread; the job table is guarded by a
// reader-writer lock.
class Scheduler {
 public:
  // Starts a due job's function; the default runs it on a new detached thread, logging what it
  // throws.
  using JobRunner = std::function<void(std::function<void()>)>;

  // Makes a scheduler with an empty job table. An `interval` below one second counts as one
  // second. `clock` must outlive the scheduler.
  Scheduler(std::chrono::seconds interval, std::chrono::seconds utc_offset,
            const Clock& clock = DefaultClock());
  // As above, with `runner` in place of the new-thread default (tests run jobs in line with it).
  Scheduler(std::chrono::seconds interval, std::chrono::seconds utc_offset, const Clock& clock,
            JobRunner runner);
  // Stops the ticking, waits for the tick thread, then for the jobs it started to end: their
  // owner may close what they use once this returns. The first wait is short only with clocks
  // whose SleepUntilOrStopped can be interrupted; a job that never ends holds the second.
  ~Scheduler();

  // Adds (or, under an existing id, replaces) a job. Fails, adding nothing, when `expression` is
  // not a five-field cron expression or `job` is empty.
  [[nodiscard]] Status Add(std::string id, std::string_view expression, std::function<void()> job);
  // Starts the ticking on a thread of its own; a second call does nothing.
  void Start();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::cron
