#include "platform/log/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <future>
#include <thread>

namespace platform {
namespace {

TEST(RunBlocking, ResumesTheCallerWithTheWorksOutcome) {
  boost::asio::io_context io;
  std::string seen;
  boost::asio::co_spawn(
      io,
      [&]() -> Task<void> {
        std::function<Status()> work = [] { return Fail(Error::Plain("from the pool")); };
        Status status = co_await RunBlocking(std::move(work));
        seen = status ? "ok" : status.error().text();
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(seen, "from the pool");
}

// The event loop of the caller is stopped and never resumes it, as when a server stops after
// its grace period: the wait still lasts until the work is done with what it holds.
TEST(RunBlocking, WaitForBlockingWorkLastsUntilWorkStillRunningEnds) {
  boost::asio::io_context io;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished = false;
  boost::asio::co_spawn(
      io,
      [&]() -> Task<void> {
        // Named: GCC 12 destroys a capturing lambda that is a temporary inside co_await twice.
        std::function<Status()> work = [&] {
          released.wait();
          finished = true;
          return Status{};
        };
        co_await RunBlocking(std::move(work));
      },
      boost::asio::detached);
  io.poll();  // the coroutine hands its work to the pool and waits
  io.stop();
  bool finished_when_the_wait_ended = false;
  std::thread waiter([&] {
    WaitForBlockingWork();
    finished_when_the_wait_ended = finished;
  });
  release.set_value();
  waiter.join();
  EXPECT_TRUE(finished_when_the_wait_ended);
}

}  // namespace
}  // namespace platform
