#include "platform/http/failure_translation.h"

#include <boost/json/object.hpp>
#include <cctype>
#include <chrono>

#include "platform/http/percent_encoding.h"

namespace platform::http {
namespace {

constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::string_view Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

std::string_view AuthName(AuthKind kind) {
  switch (kind) {
    case AuthKind::kUser:
      return "authRecord";
    case AuthKind::kAdmin:
      return "admin";
    case AuthKind::kGuest:
      break;
  }
  return "guest";
}

}  // namespace

std::string NormalizeMessage(std::string_view text) {
  std::string message(Trim(text));
  if (message.empty()) return message;
  message[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(message[0])));
  const char last = message.back();
  if (last != '.' && last != '?' && last != '!') message += '.';
  return std::string(Trim(message));
}

ErrorAnswer TranslateFailure(const Error& failure) {
  ErrorAnswer answer;
  answer.cause = failure;
  if (const Error* api = failure.Find(ErrorKind::kApiAnswer)) {
    answer.code = api->status();
    answer.message = api->text();
  } else if (const Error* http = failure.Find(ErrorKind::kHttp)) {
    answer.code = http->status();
    answer.message = NormalizeMessage(http->text());
  } else if (failure.Find(ErrorKind::kNoRows) != nullptr) {
    answer.code = 404;
    answer.message = std::string(kNoRowsMessage);
  } else {
    answer.code = 400;
    answer.message = std::string(kGenericFailureMessage);
  }
  return answer;
}

void WriteErrorAnswer(RequestContext& ctx, const ErrorAnswer& answer) {
  Response& response = ctx.response();
  if (response.started) return;
  if (ctx.request().method == "HEAD") {
    response.status = answer.code;
    response.body.clear();
    response.no_body = true;
    response.started = true;
    return;
  }
  boost::json::object body;
  body["code"] = answer.code;
  body["message"] = answer.message;
  body["data"] = boost::json::object();
  // Cannot fail: the answer is not started and `fields` is ignored for an error status.
  (void)ctx.Json(answer.code, body);
}

std::string HostOfAddress(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close != std::string_view::npos) return std::string(address.substr(1, close - 1));
  }
  const std::size_t colon = address.rfind(':');
  // More than one colon without brackets is a bare IPv6 address.
  if (colon == std::string_view::npos || address.find(':') != colon) return std::string(address);
  return std::string(address.substr(0, colon));
}

std::string RealIp(const Request& request) {
  for (std::string_view name : {"CF-Connecting-IP", "Fly-Client-IP", "X-Real-IP"}) {
    const std::string_view value = Trim(request.headers.Get(name));
    if (!value.empty()) return std::string(value);
  }
  std::string_view forwarded = request.headers.Get("X-Forwarded-For");
  while (!forwarded.empty()) {
    const std::size_t comma = forwarded.find(',');
    const std::string_view entry = Trim(forwarded.substr(0, comma));
    if (!entry.empty()) return std::string(entry);
    if (comma == std::string_view::npos) break;
    forwarded.remove_prefix(comma + 1);
  }
  return HostOfAddress(request.remote_addr);
}

namespace {

// The longest text of a request that an entry keeps. A target may be as long as the header
// limit (a megabyte), and every failed request is stored: whole, the log would grow as fast as
// anyone cares to send. Longer texts are cut at a character's start and marked.
constexpr std::size_t kMaxLoggedText = 8 * 1024;
// The longest failure text an entry keeps. A cause may quote what the request sent (a `fields`
// value, a target that does not decode), escaped and so up to four times as long; the bound
// leaves room for a recovered failure's text with its whole trace.
constexpr std::size_t kMaxLoggedDetails = 16 * 1024;

std::string CutForLog(std::string text, std::size_t max = kMaxLoggedText) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += "...";
  return text;
}

}  // namespace

RequestLogEntry MakeRequestLogEntry(const RequestContext& ctx, const ErrorAnswer& answer,
                                    bool log_ip) {
  const Request& request = ctx.request();
  RequestLogEntry entry;
  std::string method = request.method;
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Result<std::string> decoded = PathUnescape(request.target);
  entry.message = CutForLog(method + " " + (decoded ? *decoded : request.target));
  if (const auto started = ctx.started_at()) {
    entry.exec_time_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - *started)
            .count();
  }
  entry.error = answer.message;
  entry.details = CutForLog(answer.cause.FullText(), kMaxLoggedDetails);
  entry.url = CutForLog(request.target);
  entry.method = method;
  entry.status = answer.code;
  entry.auth = std::string(AuthName(ctx.auth()));
  entry.referer = CutForLog(std::string(request.headers.Get("Referer")));
  entry.user_agent = CutForLog(std::string(request.headers.Get("User-Agent")));
  entry.log_ip = log_ip;
  if (log_ip) {
    entry.user_ip = RealIp(request);
    entry.remote_ip = HostOfAddress(request.remote_addr);
  }
  return entry;
}

}  // namespace platform::http
