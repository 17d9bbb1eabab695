/*
 * Converts exceptions that escape a handler into returned failures. Panic throws a PanicError,
 * Recover catches whatever leaves the next handler, and RecoveredFailure turns it into an Error
 * with a stack trace in its text.
 */
#include "platform/http/recovery.h"

#include <execinfo.h>

#include <cstdlib>
#include <string>

#include "platform/http/handler.h"

namespace platform::http {

void Panic(Error error) { throw PanicError(std::move(error)); }

std::string CaptureStackTrace(std::size_t max_bytes) {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  std::string trace;
  char** symbols = ::backtrace_symbols(frames, count);
  if (symbols == nullptr) return trace;
  // The last line added may overshoot the limit, so the text is cut after the loop.
  for (int i = 0; i < count && trace.size() < max_bytes; ++i) {
    trace += symbols[i];
    trace += '\n';
  }
  // The array and its strings are one allocation, so the strings must not be freed one by one.
  std::free(symbols);
  if (trace.size() > max_bytes) trace.resize(max_bytes);
  return trace;
}

Error RecoveredFailure(std::exception_ptr caught) {
  Error failure = Error::Plain("unknown panic");
  try {
    // Throwing again lets the handlers below pick by type. AbandonRequest and PanicError must stay
    // ahead of std::exception, their base, or it would catch them first.
    std::rethrow_exception(caught);
  } catch (const AbandonRequest&) {
    throw;
  } catch (const PanicError& panic) {
    failure = panic.error();
  } catch (const std::exception& e) {
    failure = Error::Plain(e.what());
  } catch (const std::string& text) {
    failure = Error::Plain(text);
  } catch (const char* text) {
    failure = Error::Plain(text != nullptr ? text : "");
  } catch (long long number) {
    failure = Error::Plain(std::to_string(number));
  } catch (long number) {
    failure = Error::Plain(std::to_string(number));
  } catch (int number) {
    failure = Error::Plain(std::to_string(number));
  } catch (...) {
    // Keeps "unknown panic": the thrown value has no text to print.
  }
  // The text is built in its own statement because the next one moves `failure` away.
  std::string text = "[PANIC RECOVER] " + failure.text() + " " + CaptureStackTrace();
  return Error::Wrapping(std::move(text), std::move(failure));
}

Task<Status> Recover(RequestContext& ctx, const Handler& next) {
  // Holds on to the exception after the catch block has ended.
  std::exception_ptr caught;
  try {
    co_return co_await next(ctx);
  } catch (...) {
    caught = std::current_exception();
  }
  co_return Fail(RecoveredFailure(caught));
}

}  // namespace platform::http
