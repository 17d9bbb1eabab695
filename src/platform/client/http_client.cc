#include "platform/client/http_client.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/client/transfer_loop.h"

#ifndef TOVRANE_VERSION
#define TOVRANE_VERSION "0"
#endif

namespace platform::client {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

using Signature = void(Result<Response>);

// Hands the transfer thread's outcomes to the thread of one event loop (an execution context),
// for the coroutines that wait on that loop. asio::post from another thread wakes the loop
// while it still holds the loop's lock: on a core the two threads share, the woken loop takes
// the core, blocks on that lock, and the two swap the core twice more for every answer. Here
// the transfer thread appends to a list under a lock of its own and wakes the loop through an
// eventfd once it has let go of the lock.
//
// Every member is used under the mailbox's lock, so a loop run by several threads is served
// too. The eventfd is watched only while outcomes are expected, so an idle mailbox does not
// keep the loop's run() from returning.
class Mailbox final : public asio::execution_context::service {
  static constexpr std::size_t kOutcomesPerTurn = 16;

 public:
  // One outcome to run on the loop's thread (move-only, as the coroutine's handler is).
  class Outcome {
   public:
    virtual ~Outcome() = default;
    virtual void Run() = 0;
  };

  static inline asio::execution_context::id id;

  explicit Mailbox(asio::execution_context& owner) : asio::execution_context::service(owner) {}
  ~Mailbox() override {
    if (eventfd_ >= 0 && !descriptor_) ::close(eventfd_);
  }

  // Counts one more outcome to come; called where `executor` runs, before the transfer starts.
  // False when no eventfd can be had.
  bool Expect(const asio::any_io_executor& executor) {
    std::lock_guard lock(mutex_);
    if (!descriptor_) {
      if (eventfd_ < 0) eventfd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (eventfd_ < 0) return false;
      descriptor_.emplace(executor, eventfd_);
    }
    ++expected_;
    if (!watching_) Watch();
    return true;
  }

  // Queues `outcome` to run on the loop; from any thread.
  void Deliver(std::unique_ptr<Outcome> outcome) {
    int wake = -1;
    {
      std::lock_guard lock(mutex_);
      // Only the first outcome since the loop last emptied the list writes the eventfd.
      if (arrived_.empty()) wake = eventfd_;
      arrived_.push_back(std::move(outcome));
    }
    if (wake >= 0) {
      const std::uint64_t one = 1;
      // The counter cannot overflow here (it is read back to zero at every wake-up).
      (void)!::write(wake, &one, sizeof one);
    }
  }

 private:
  void shutdown() override {
    // The loop is going away: outcomes that never ran are dropped with it (their coroutines
    // are destroyed with the loop's other pending work), outside the lock.
    std::vector<std::unique_ptr<Outcome>> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(arrived_);
    if (descriptor_) {
      error_code ignored;
      descriptor_->close(ignored);
      descriptor_.reset();
      eventfd_ = -1;
    }
  }

  // Called with mutex_ held.
  void Watch() {
    watching_ = true;
    descriptor_->async_wait(asio::posix::descriptor_base::wait_read,
                            [this](const error_code& ec) { Arrived(ec); });
  }

  void Arrived(const error_code& ec) {
    std::vector<std::unique_ptr<Outcome>> batch;
    {
      std::lock_guard lock(mutex_);
      watching_ = false;
      if (ec || !descriptor_) return;  // closed: the loop is shutting down
      std::uint64_t count = 0;
      (void)!::read(eventfd_, &count, sizeof count);
      batch.swap(arrived_);
      expected_ -= std::min(expected_, batch.size());
      // Watched again first: an outcome below may start another transfer, or resume code that
      // ends the loop's work.
      if (expected_ > 0) Watch();
    }
    RunSome(std::make_shared<std::vector<std::unique_ptr<Outcome>>>(std::move(batch)), 0);
  }

  // Runs the outcomes of a batch from `from` on, at most kOutcomesPerTurn of them; the rest go
  // behind what the loop has queued meanwhile. A burst of answers is worked off in one go, but a
  // wave of hundreds (misses that waited together on a slow upstream) lets the requests that
  // came in meanwhile have their turn between its parts.
  void RunSome(std::shared_ptr<std::vector<std::unique_ptr<Outcome>>> batch, std::size_t from) {
    const std::size_t end = std::min(batch->size(), from + kOutcomesPerTurn);
    if (end < batch->size()) {
      std::optional<asio::any_io_executor> executor;
      {
        std::lock_guard lock(mutex_);
        if (descriptor_) executor = descriptor_->get_executor();
      }
      // The rest is posted first: it follows what the loop had queued before this part, and goes
      // ahead of what this part's outcomes queue. Without a descriptor the loop is shutting
      // down, and the rest goes with it.
      if (executor) asio::post(*executor, [this, batch, end] { RunSome(batch, end); });
    }
    for (std::size_t i = from; i < end; ++i) (*batch)[i]->Run();
  }

  std::mutex mutex_;
  int eventfd_ = -1;
  std::optional<asio::posix::stream_descriptor> descriptor_;
  std::size_t expected_ = 0;                       // outcomes still to come
  bool watching_ = false;                          // a wait on the eventfd is under way
  std::vector<std::unique_ptr<Outcome>> arrived_;  // non-empty: an eventfd write is unread
};

// Hands a transfer's outcome back to the coroutine that asked for it, on that coroutine's own
// loop, through the loop's mailbox. The work guard keeps the loop from running out of work
// meanwhile.
template <class Handler>
class ResumeOnExecutor final : public internal::Completion {
 public:
  ResumeOnExecutor(Handler handler, Mailbox& mailbox)
      : handler_(std::move(handler)),
        work_(asio::make_work_guard(asio::get_associated_executor(handler_))),
        mailbox_(mailbox) {}

  void Complete(Result<Response> result) override {
    // Once the outcome has run, the work it held is gone and the loop's run() may return and
    // its owner destroy it, while this thread is still inside Deliver(). This guard keeps
    // run() from returning until Deliver() is done with the mailbox.
    auto delivering = asio::make_work_guard(work_.get_executor());
    mailbox_.Deliver(
        std::make_unique<Resume>(std::move(handler_), std::move(work_), std::move(result)));
  }

 private:
  using WorkGuard = asio::executor_work_guard<asio::associated_executor_t<Handler>>;

  // Resumes the coroutine with the outcome, on its loop.
  class Resume final : public Mailbox::Outcome {
   public:
    Resume(Handler handler, WorkGuard work, Result<Response> result)
        : handler_(std::move(handler)), work_(std::move(work)), result_(std::move(result)) {}
    void Run() override { std::move(handler_)(std::move(result_)); }

   private:
    Handler handler_;
    WorkGuard work_;
    Result<Response> result_;
  };

  Handler handler_;
  WorkGuard work_;
  Mailbox& mailbox_;
};

Options WithDefaults(Options options) {
  if (options.user_agent.empty()) options.user_agent = "tovrane/" TOVRANE_VERSION;
  return options;
}

}  // namespace

struct HttpClient::Impl {
  explicit Impl(Options options) : loop(WithDefaults(std::move(options))) {}
  internal::TransferLoop loop;
};

// Starts one transfer; the handler resumes the awaiting coroutine.
// It holds the client by plain pointer: the awaiting coroutine keeps the initiation until it
// resumes, and it must not keep the client (and its transfers) alive past the client's end.
struct HttpClient::Initiation {
  Impl* impl;

  template <class Handler>
  void operator()(Handler handler, Request request) const {
    auto executor = asio::get_associated_executor(handler);
    Mailbox& mailbox = asio::use_service<Mailbox>(asio::query(executor, asio::execution::context));
    if (!mailbox.Expect(executor)) {
      // No eventfd to be had (out of descriptors): the outcome comes the plain way.
      asio::post(executor, [handler = std::move(handler)]() mutable {
        std::move(handler)(tl::unexpected(Error::Http(
            502, "Bad Gateway.", Error::Plain("no descriptor left to await the answer"))));
      });
      return;
    }
    impl->loop.Submit(std::move(request),
                      std::make_unique<ResumeOnExecutor<Handler>>(std::move(handler), mailbox));
  }
};

HttpClient::HttpClient(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpClient::~HttpClient() = default;

Status HttpClient::CheckTrustOverride() {
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  internal::TrustStore::Sources sources{file != nullptr ? file : "", dir != nullptr ? dir : ""};
  if (sources.file.empty() && sources.dir.empty()) return {};
  // A directory is only looked into as connections need it: one that is not there fails them.
  std::error_code ec;
  if (!sources.dir.empty() && !std::filesystem::is_directory(sources.dir, ec)) {
    return Fail(Error::Plain("the CA directory " + sources.dir +
                             " is not a directory (SSL_CERT_FILE, SSL_CERT_DIR)"));
  }
  auto loaded = internal::TrustStore::Load(sources);
  if (!loaded) {
    return Fail(Error::Plain(loaded.error().text() + " (SSL_CERT_FILE, SSL_CERT_DIR)"));
  }
  return {};
}

Task<Result<Response>> HttpClient::Get(Request request) {
  // A named initiation rather than a lambda with captures: GCC 12 destroys a capturing lambda
  // that is a temporary inside a co_await expression twice.
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), Signature>(
      Initiation{impl_.get()}, boost::asio::use_awaitable, std::move(request));
}

}  // namespace platform::client
