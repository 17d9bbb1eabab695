#pragma once

#include <cstddef>
#include <exception>
#include <string>

#include "platform/base/error.h"
#include "platform/base/task.h"
#include "platform/http/handler.h"
#include "platform/http/request_context.h"

namespace platform::http {

// What Panic throws: carries the failure that ended the request abruptly. Caught only by the
// recovery layer.
class PanicError : public std::exception {
 public:
  explicit PanicError(Error error) : error_(std::move(error)) {}
  const Error& error() const { return error_; }
  const char* what() const noexcept override { return error_.text().c_str(); }

 private:
  Error error_;
};

// The server's signal to drop a connection without writing any answer. The recovery layer lets
// it pass; the server closes the connection when it reaches it.
class AbandonRequest : public std::exception {
 public:
  const char* what() const noexcept override { return "request abandoned"; }
};

// The longest stack trace that a recovered failure carries.
inline constexpr std::size_t kMaxPanicTraceBytes = 4096;

// Returns the calling thread's stack trace, one frame a line, cut at `max_bytes`.
std::string CaptureStackTrace(std::size_t max_bytes = kMaxPanicTraceBytes);

// Returns the failure for an abrupt end caught as `caught`: a PanicError's own failure, a
// standard exception's what() as a plain failure, else the plain failure "unknown panic";
// wrapped as "[PANIC RECOVER] <caught text> <trace>" with the caught failure as its cause.
// Rethrows AbandonRequest.
Error RecoveredFailure(std::exception_ptr caught);

// The recovery layer: runs `next` and returns its result; any exception escaping it (other than
// AbandonRequest, which passes on) becomes the failure RecoveredFailure describes, so that the
// front door answers it like a returned one.
Task<Status> Recover(RequestContext& ctx, const Handler& next);

}  // namespace platform::http
