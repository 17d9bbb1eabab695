#include "platform/cron/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/manual_clock.h"

namespace platform::cron {
namespace {

using namespace std::chrono;
using TimePoint = Clock::TimePoint;

// 2024-03-05 (a Tuesday) at h:m:s UTC.
TimePoint Utc(int h, int m, int s = 0) {
  return sys_days{year{2024} / 3 / 5} + hours(h) + minutes(m) + seconds(s);
}

// Runs jobs in line on the tick thread, so that a check is over once the scheduler sleeps again.
void RunInLine(std::function<void()> job) { job(); }

// Records the clock's reading each time a job runs.
class RunLog {
 public:
  explicit RunLog(const Clock& clock) : clock_(clock) {}
  std::function<void()> Job() {
    return [this] {
      std::lock_guard lock(mutex_);
      runs_.push_back(clock_.Now());
    };
  }
  std::vector<TimePoint> runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }

 private:
  const Clock& clock_;
  mutable std::mutex mutex_;
  std::vector<TimePoint> runs_;
};

// Moves the clock onto each whole minute up to `last`, letting the scheduler finish each check.
void StepMinutes(ManualClock& clock, TimePoint last) {
  for (;;) {
    const auto next = clock.WaitForSleeper();
    ASSERT_TRUE(next) << "the scheduler stopped sleeping";
    if (*next > last) return;
    clock.Set(*next);
  }
}

TEST(Scheduler, FirstChecksAtTheNextWholeMinuteThenEveryTick) {
  // A local zone whose offset is not a multiple of ten minutes changes nothing.
  ::setenv("TZ", "Asia/Kathmandu", 1);
  ::tzset();
  ManualClock clock(Utc(12, 3, 20));
  RunLog every_minute(clock), cleanup(clock);
  Scheduler scheduler(seconds(60), seconds(0), clock, RunInLine);
  ASSERT_TRUE(scheduler.Add("all", "* * * * *", every_minute.Job()));
  ASSERT_TRUE(scheduler.Add("cleanup", "*/10 * * * *", cleanup.Job()));
  scheduler.Start();
  scheduler.Start();  // a second start does nothing
  EXPECT_EQ(clock.WaitForSleeper(), Utc(12, 4));
  StepMinutes(clock, Utc(12, 30));
  EXPECT_EQ(every_minute.runs().front(), Utc(12, 4));
  EXPECT_EQ(every_minute.runs().size(), 27u);
  EXPECT_EQ(cleanup.runs(), (std::vector{Utc(12, 10), Utc(12, 20), Utc(12, 30)}));
  ::unsetenv("TZ");
  ::tzset();
}

TEST(Scheduler, StartingOnAWholeMinuteWaitsAFullMinute) {
  ManualClock clock(Utc(12, 10));
  RunLog cleanup(clock);
  Scheduler scheduler(seconds(60), seconds(0), clock, RunInLine);
  ASSERT_TRUE(scheduler.Add("cleanup", "*/10 * * * *", cleanup.Job()));
  scheduler.Start();
  EXPECT_EQ(clock.WaitForSleeper(), Utc(12, 11));
  StepMinutes(clock, Utc(12, 20));
  EXPECT_EQ(cleanup.runs(), std::vector{Utc(12, 20)});
}

TEST(Scheduler, ReadsTickTimesInItsZone) {
  ManualClock clock(Utc(11, 40, 30));
  RunLog job(clock);
  // 17:30 at five and a half hours east is 12:00 UTC.
  Scheduler scheduler(seconds(60), hours(5) + minutes(30), clock, RunInLine);
  ASSERT_TRUE(scheduler.Add("local", "30 17 * * *", job.Job()));
  scheduler.Start();
  StepMinutes(clock, Utc(12, 5));
  EXPECT_EQ(job.runs(), std::vector{Utc(12, 0)});
}

TEST(Scheduler, AddingUnderAnIdReplacesAndBadJobsAreRefused) {
  ManualClock clock(Utc(12, 0, 30));
  RunLog first(clock), second(clock);
  Scheduler scheduler(seconds(60), seconds(0), clock, RunInLine);
  ASSERT_TRUE(scheduler.Add("job", "* * * * *", first.Job()));
  ASSERT_TRUE(scheduler.Add("job", "* * * * *", second.Job()));
  // Refused additions leave the job under the id as it was.
  EXPECT_FALSE(scheduler.Add("job", "* * * *", first.Job()));
  EXPECT_FALSE(scheduler.Add("job", "61 * * * *", first.Job()));
  EXPECT_FALSE(scheduler.Add("job", "* * * * *", nullptr));
  scheduler.Start();
  StepMinutes(clock, Utc(12, 2));
  EXPECT_TRUE(first.runs().empty());
  EXPECT_EQ(second.runs(), (std::vector{Utc(12, 1), Utc(12, 2)}));
}

TEST(Scheduler, DropsTicksThatFireWhileAnEarlierOneIsHandled) {
  ManualClock clock(Utc(12, 3, 20));
  RunLog checks(clock);
  Scheduler scheduler(seconds(60), seconds(0), clock, RunInLine);
  ASSERT_TRUE(scheduler.Add("all", "* * * * *", checks.Job()));
  // The 12:05 check takes until 12:07:30, so the ticks of 12:06 and 12:07 go unhandled.
  ASSERT_TRUE(scheduler.Add("slow", "5 * * * *", [&] { clock.Set(Utc(12, 7, 30)); }));
  scheduler.Start();
  StepMinutes(clock, Utc(12, 9));
  EXPECT_EQ(checks.runs(), (std::vector{Utc(12, 4), Utc(12, 5), Utc(12, 8), Utc(12, 9)}));
}

// A wall clock that can be set apart from the time that passes: `ticks` is moved by the test
// as time passing, and Now reads it shifted by what the wall clock was set by.
class SettableWallClock final : public Clock {
 public:
  explicit SettableWallClock(ManualClock& ticks) : ticks_(ticks) {}
  void SetBy(Clock::TimePoint::duration shift) { shift_ = shift; }

  TimePoint Now() const override { return ticks_.Now() + shift_.load(); }
  void SleepUntil(TimePoint deadline) const override {
    SleepUntilOrStopped(deadline, std::stop_token{});
  }
  // As a sleep until a wall-clock time: setting the clock meanwhile moves the wake-up.
  bool SleepUntilOrStopped(TimePoint deadline, std::stop_token stop) const override {
    while (Now() < deadline) {
      if (!ticks_.SleepUntilOrStopped(deadline - shift_.load(), stop)) return false;
    }
    return !stop.stop_requested();
  }
  nanoseconds Elapsed() const override { return ticks_.Elapsed(); }
  bool SleepUntilElapsedOrStopped(nanoseconds deadline, std::stop_token stop) const override {
    return ticks_.SleepUntilElapsedOrStopped(deadline, stop);
  }

 private:
  ManualClock& ticks_;
  std::atomic<Clock::TimePoint::duration> shift_{};
};

TEST(Scheduler, TicksGoOnWhenTheWallClockIsSetBack) {
  ManualClock ticks(Utc(12, 3, 20));
  SettableWallClock wall(ticks);
  RunLog cleanup(wall);
  Scheduler scheduler(seconds(60), seconds(0), wall, RunInLine);
  ASSERT_TRUE(scheduler.Add("cleanup", "*/10 * * * *", cleanup.Job()));
  scheduler.Start();
  StepMinutes(ticks, Utc(12, 8));
  wall.SetBy(-hours(1));  // 12:08 becomes 11:08
  StepMinutes(ticks, Utc(12, 15));
  // The minute after the change checks 11:09, and 11:10 runs the job, not an hour later.
  EXPECT_EQ(cleanup.runs(), std::vector{Utc(11, 10)});
}

TEST(Scheduler, TheFirstCheckIsNotHeldBackWhenTheWallClockIsSetBackBeforeIt) {
  ManualClock ticks(Utc(12, 3, 20));
  SettableWallClock wall(ticks);
  RunLog cleanup(wall);
  Scheduler scheduler(seconds(60), seconds(0), wall, RunInLine);
  ASSERT_TRUE(scheduler.Add("cleanup", "*/10 * * * *", cleanup.Job()));
  scheduler.Start();
  ASSERT_EQ(ticks.WaitForSleeper(), Utc(12, 4));
  wall.SetBy(-hours(1));  // 12:03:20 becomes 11:03:20 while it waits for its first check
  StepMinutes(ticks, Utc(12, 15));
  // The first check comes 40 s later all the same (11:04), and 11:10 runs the job.
  EXPECT_EQ(cleanup.runs(), std::vector{Utc(11, 10)});
}

TEST(Scheduler, StartsEachDueJobOnAThreadOfItsOwnWithoutWaiting) {
  ManualClock clock(Utc(12, 0, 30));
  std::promise<std::thread::id> ran_on;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::once_flag once;
  Scheduler scheduler(seconds(60), seconds(0), clock);
  ASSERT_TRUE(scheduler.Add("blocking", "* * * * *", [&, released] {
    std::call_once(once, [&] { ran_on.set_value(std::this_thread::get_id()); });
    released.wait();
  }));
  scheduler.Start();
  ASSERT_EQ(clock.WaitForSleeper(), Utc(12, 1));
  clock.Set(Utc(12, 1));
  auto job_thread = ran_on.get_future();
  EXPECT_NE(job_thread.get(), std::this_thread::get_id());
  // The scheduler sleeps towards the next tick while the job still runs.
  EXPECT_EQ(clock.WaitForSleeper(), Utc(12, 2));
  release.set_value();
}

TEST(Scheduler, DestructionWaitsForTheJobsItStarted) {
  ManualClock clock(Utc(12, 0, 30));
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> job_ended{false};
  auto scheduler = std::make_unique<Scheduler>(seconds(60), seconds(0), clock);
  ASSERT_TRUE(scheduler->Add("slow", "* * * * *", [&, released] {
    started.set_value();
    released.wait();
    job_ended = true;
  }));
  scheduler->Start();
  ASSERT_EQ(clock.WaitForSleeper(), Utc(12, 1));
  clock.Set(Utc(12, 1));
  started.get_future().wait();
  std::atomic<bool> destroyed{false};
  std::thread stopper([&] {
    scheduler.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(destroyed);  // the job still runs
  release.set_value();
  stopper.join();
  EXPECT_TRUE(job_ended);
}

TEST(Scheduler, StopsWhenDestroyedWhileSleepingOnTheSystemClock) {
  Scheduler scheduler(seconds(60), seconds(0));
  ASSERT_TRUE(scheduler.Add("never", "0 0 1 1 *", [] {}));
  scheduler.Start();
}

}  // namespace
}  // namespace platform::cron
