#include "platform/cron/scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/cron/cron_expression.h"
#include "platform/log/logger.h"

namespace platform::cron {
namespace {

// Runs `job` on a thread of its own; what it throws is logged, never let out of the thread.
void RunOnNewThread(std::function<void()> job) {
  std::thread([job = std::move(job)] {
    try {
      job();
    } catch (const std::exception& e) {
      log::Print(std::string("-- cron job failed: ") + e.what());
    } catch (...) {
      log::Print("-- cron job failed");
    }
  }).detach();
}

struct Job {
  CronExpression schedule;
  std::function<void()> run;
};

// The jobs a scheduler started that have not ended. Its destruction waits for them, so that no
// job outlives what it works on: its owner closes the stores after stopping it.
struct RunningJobs {
  void Begin() {
    std::lock_guard lock(mutex);
    ++count;
  }
  void End() {
    std::lock_guard lock(mutex);
    if (--count == 0) none.notify_all();
  }
  void WaitForNone() {
    std::unique_lock lock(mutex);
    none.wait(lock, [&] { return count == 0; });
  }

  std::mutex mutex;
  std::condition_variable none;
  int count = 0;
};

}  // namespace

struct Scheduler::Impl {
  Impl(std::chrono::seconds interval, std::chrono::seconds utc_offset, const Clock& clock,
       JobRunner runner)
      : interval(std::max(interval, std::chrono::seconds(1))),
        utc_offset(utc_offset),
        clock(clock),
        runner(std::move(runner)) {}

  // Makes the first check at the next whole minute strictly after now, then one per tick. The
  // wait for the first check and the ticks are counted on the elapsed time, each checking the
  // wall clock's reading when it fires: a wall clock set back an hour does not hold the checks
  // back for that hour (as a clock set right just after a start at boot would).
  void Run(std::stop_token stop) {
    using namespace std::chrono;
    const Clock::TimePoint now = clock.Now();
    const nanoseconds until_first = floor<minutes>(now) + minutes(1) - now;
    if (!clock.SleepUntilElapsedOrStopped(clock.Elapsed() + until_first, stop)) return;
    const nanoseconds started = clock.Elapsed();
    Check(clock.Now());
    const nanoseconds every = interval;
    for (nanoseconds tick = started + every;; tick += every) {
      // Ticks that came due while the previous one was being handled are dropped.
      const nanoseconds now = clock.Elapsed();
      if (tick < now) {
        tick += ((now - tick) / every) * every;
        if (tick < now) tick += every;
      }
      if (!clock.SleepUntilElapsedOrStopped(tick, stop)) return;
      Check(clock.Now());
    }
  }

  // Starts every job whose schedule holds the moment of `t`.
  void Check(Clock::TimePoint t) {
    const CronMoment moment = MomentAt(t, utc_offset);
    std::vector<std::function<void()>> due;
    {
      std::shared_lock lock(mutex);
      for (const auto& [id, job] : jobs) {
        if (job.schedule.Matches(moment)) due.push_back(job.run);
      }
    }
    // Started outside the lock, so that a job may add jobs.
    for (auto& run : due) {
      // The job counts as running until the last copy of it is gone: after it ran, or when the
      // runner could not start it.
      running->Begin();
      std::shared_ptr<void> ends(nullptr, [jobs = running](void*) { jobs->End(); });
      try {
        runner([run = std::move(run), ends = std::move(ends)] { run(); });
      } catch (const std::exception& e) {
        log::Print(std::string("-- cron: could not start a job: ") + e.what());
      }
    }
  }

  const std::chrono::seconds interval;
  const std::chrono::seconds utc_offset;
  const Clock& clock;
  const JobRunner runner;

  std::shared_mutex mutex;  // guards jobs and started
  std::map<std::string, Job, std::less<>> jobs;
  bool started = false;
  // Shared with each started job, which may end after the tick thread.
  const std::shared_ptr<RunningJobs> running = std::make_shared<RunningJobs>();
  std::jthread ticker;  // last, so that it stops before the rest goes
};

Scheduler::Scheduler(std::chrono::seconds interval, std::chrono::seconds utc_offset,
                     const Clock& clock)
    : Scheduler(interval, utc_offset, clock, RunOnNewThread) {}

Scheduler::Scheduler(std::chrono::seconds interval, std::chrono::seconds utc_offset,
                     const Clock& clock, JobRunner runner)
    : impl_(std::make_shared<Impl>(interval, utc_offset, clock,
                                   runner ? std::move(runner) : JobRunner(RunOnNewThread))) {}

Scheduler::~Scheduler() {
  if (impl_->ticker.joinable()) {
    impl_->ticker.request_stop();
    impl_->ticker.join();
  }
  impl_->running->WaitForNone();
}

Status Scheduler::Add(std::string id, std::string_view expression, std::function<void()> job) {
  auto schedule = CronExpression::Parse(expression);
  if (!schedule) return Fail(schedule.error());
  if (!job) return Fail(Error::Plain("cron: job \"" + id + "\" has no function"));
  std::unique_lock lock(impl_->mutex);
  impl_->jobs.insert_or_assign(std::move(id), Job{*schedule, std::move(job)});
  return {};
}

void Scheduler::Start() {
  std::unique_lock lock(impl_->mutex);
  if (impl_->started) return;
  impl_->started = true;
  Impl* impl = impl_.get();
  impl_->ticker = std::jthread([impl](std::stop_token stop) { impl->Run(stop); });
}

}  // namespace platform::cron
