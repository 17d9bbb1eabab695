#include "platform/client/http_client.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "platform/client/transfer_loop.h"

#ifndef TOVRANE_VERSION
#define TOVRANE_VERSION "0"
#endif

namespace platform::client {
namespace {

using Signature = void(Result<Response>);

// Hands a transfer's outcome back to the coroutine that asked for it, on that coroutine's own
// executor. The work guard keeps the executor's context from running out of work meanwhile.
template <class Handler>
class ResumeOnExecutor final : public internal::Completion {
 public:
  explicit ResumeOnExecutor(Handler handler)
      : handler_(std::move(handler)),
        work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler_))) {}

  void Complete(Result<Response> result) override {
    auto executor = work_.get_executor();
    // post() wakes the context's thread and then still signals its condition variable. Once the
    // handler has run, the work it held is gone and the context's run() may return and its owner
    // destroy it, while this thread is still inside post(). This guard keeps run() from
    // returning until post() is done with the context.
    auto posting = boost::asio::make_work_guard(executor);
    boost::asio::post(executor, [handler = std::move(handler_), work = std::move(work_),
                                 result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
  }

 private:
  Handler handler_;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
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
    impl->loop.Submit(std::move(request),
                      std::make_unique<ResumeOnExecutor<Handler>>(std::move(handler)));
  }
};

HttpClient::HttpClient(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpClient::~HttpClient() = default;

Task<Result<Response>> HttpClient::Get(Request request) {
  // A named initiation rather than a lambda with captures: GCC 12 destroys a capturing lambda
  // that is a temporary inside a co_await expression twice.
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), Signature>(
      Initiation{impl_.get()}, boost::asio::use_awaitable, std::move(request));
}

}  // namespace platform::client
