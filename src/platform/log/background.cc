#include "platform/log/background.h"

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "platform/base/background_thread.h"
#include "platform/base/usable_cores.h"
#include "platform/log/logger.h"

namespace platform {
namespace {

boost::asio::thread_pool& Pool() {
  // Never destroyed: the process ends without waiting for background work. Sized by the cores
  // the process may use, not the machine's: on one core of many, eight threads would only hold
  // stacks and heaps.
  static auto* pool = new boost::asio::thread_pool(std::max(2u, std::min(8u, UsableCores())));
  return *pool;
}

// How many RunBlocking jobs are queued or running, from their post until they have handed their
// outcome back.
struct BlockingCount {
  std::mutex mutex;
  std::condition_variable none_left;
  int running = 0;

  void Add() {
    std::lock_guard lock(mutex);
    ++running;
  }
  void Done() {
    std::lock_guard lock(mutex);
    if (--running == 0) none_left.notify_all();
  }
};

BlockingCount& Blocking() {
  static auto* count = new BlockingCount();  // never destroyed, like the pool
  return *count;
}

void LowerOnce() {
  // The pool's threads are background threads: answers go before their work.
  thread_local const bool lowered = (RunAsBackgroundThread("background"), true);
  (void)lowered;
}

Status RunCatching(const std::string& name, const std::function<Status()>& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return Fail(Error::Plain(name + ": " + e.what()));
  } catch (...) {
    return Fail(Error::Plain(name + ": unknown exception"));
  }
}

// A named initiation rather than a lambda with captures: GCC 12 destroys a capturing lambda that
// is a temporary inside a co_await expression twice.
struct RunBlockingInitiation {
  template <class Handler>
  void operator()(Handler handler, std::function<Status()> work) const {
    log::QueueGathered();  // the caller's lines before the work's
    auto work_guard = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    Blocking().Add();
    boost::asio::post(Pool(), [handler = std::move(handler), work = std::move(work),
                               work_guard = std::move(work_guard)]() mutable {
      LowerOnce();
      // An exception is carried over and thrown again in the coroutine, where the caller's own
      // recovery sees it as if the work had run there.
      std::exception_ptr failure;
      Status status;
      try {
        status = work();
      } catch (...) {
        failure = std::current_exception();
      }
      auto executor = work_guard.get_executor();
      // Keeps the executor's context running until the post is done with it.
      auto posting = boost::asio::make_work_guard(executor);
      boost::asio::post(executor,
                        [handler = std::move(handler), failure, status = std::move(status),
                         work_guard = std::move(work_guard)]() mutable {
                          std::move(handler)(failure, std::move(status));
                        });
      posting.reset();
      work = nullptr;  // what it captured goes before the count says it is done
      Blocking().Done();
    });
  }
};

}  // namespace

Task<Status> RunBlocking(std::function<Status()> work) {
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                     void(std::exception_ptr, Status)>(
      RunBlockingInitiation{}, boost::asio::use_awaitable, std::move(work));
}

void WaitForBlockingWork() {
  BlockingCount& count = Blocking();
  std::unique_lock lock(count.mutex);
  count.none_left.wait(lock, [&] { return count.running == 0; });
}

void SpawnBackground(std::string name, std::function<Status()> work) {
  log::QueueGathered();  // the caller's lines before the work's
  boost::asio::post(Pool(), [name = std::move(name), work = std::move(work)]() {
    LowerOnce();
    Status status = RunCatching(name, work);
    if (!status) log::Print(status.error().text());
  });
}

}  // namespace platform
