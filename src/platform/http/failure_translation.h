#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/request_context.h"
#include "platform/http/server.h"

namespace platform::http {

// The front door's error answer: sent as {"code":..,"message":..,"data":{}}; `cause` goes only
// to the request log.
struct ErrorAnswer {
  int code = 400;
  std::string message;
  Error cause = Error::Plain("");
};

// The message of the generic failure answer.
inline constexpr std::string_view kGenericFailureMessage =
    "Something went wrong while processing your request.";
// The message for a failure whose chain holds the record store's no-row failure.
inline constexpr std::string_view kNoRowsMessage = "The requested resource wasn't found.";

// Returns `text` trimmed, its first character upper-cased and a "." appended unless it ends in
// ".", "?" or "!"; an empty (or blank) text stays empty.
std::string NormalizeMessage(std::string_view text);

// Returns the error answer for `failure`, looking through its whole chain: a complete error
// answer wins, then an HTTP failure (its status and normalised message), then the no-row
// failure (404), else the generic 400. The failure's own text never becomes the message.
ErrorAnswer TranslateFailure(const Error& failure);

// Writes `answer` into the context's response, keeping the headers set so far: nothing when the
// answer was already started; status and headers only for HEAD; else the JSON answer (indented
// under `pretty`; `fields` never applies to an error status).
void WriteErrorAnswer(RequestContext& ctx, const ErrorAnswer& answer);

// Returns the request log entry for `answer` given to the request of `ctx`; the addresses are
// filled only when `log_ip` is true.
RequestLogEntry MakeRequestLogEntry(const RequestContext& ctx, const ErrorAnswer& answer,
                                    bool log_ip);

// Returns the caller's address as the request log names it: the first non-empty of
// CF-Connecting-IP, Fly-Client-IP, X-Real-IP and the first non-empty entry of X-Forwarded-For,
// else the connection's address without its port.
std::string RealIp(const Request& request);

// Returns "ip" of an "ip:port" or "[ip6]:port" address (the text itself when it has no port).
std::string HostOfAddress(std::string_view address);

}  // namespace platform::http
