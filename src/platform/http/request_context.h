#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/headers.h"
#include "platform/http/query_string.h"
#include "platform/http/response.h"

namespace platform::http {

// What the front door knows of a request once its header has been read.
struct Request {
  std::string method;     // as received (methods are case-sensitive)
  std::string target;     // the request URI as received: path and query
  std::string raw_path;   // the path part of `target`, still percent-encoded
  std::string path;       // `raw_path` percent-decoded
  std::string raw_query;  // the part after "?", as received ("" when absent)
  Headers headers;
  std::string remote_addr;  // "ip:port" of the peer
  bool tls = false;
  // The request body, read into memory by the server when it is at most kMaxBufferedBody bytes;
  // a larger body is read and discarded in chunks (never buffered) and `body_too_large` is set.
  std::string body;
  bool body_too_large = false;
};

// The largest request body the server keeps in memory for handlers (the host's API).
inline constexpr std::size_t kMaxBufferedBody = 1 << 20;

// Who identity loading found behind the request's Authorization header.
enum class AuthKind { kGuest, kUser, kAdmin };

// The context of one request: what was asked, what is being answered, and what the layers
// learned on the way. Created by the server per request and handed by reference to every layer
// and handler of that request; it lives until the answer is written.
//
// Thread safety: used only on the request's own task.
class RequestContext {
 public:
  explicit RequestContext(Request request);

  const Request& request() const { return request_; }
  Request& mutable_request() { return request_; }
  Response& response() { return response_; }
  const Response& response() const { return response_; }

  // Returns the first value of `name` in the query string, or "" when the name is absent (an
  // empty value and an absent name read the same). The query string is parsed on first use:
  // split at "&", a piece holding ";" or an empty piece is dropped, name and value split at the
  // first "=", "+" read as a blank and %XX as a byte; a piece with a malformed escape is dropped.
  std::string_view QueryValue(std::string_view name);
  // Returns every name with its values, parsed as QueryValue says.
  const QueryValues& Query();
  // Returns true when the query string holds `name`, with any value (also empty).
  bool HasQueryName(std::string_view name);
  // Returns the query values printed as "map[from:[AAA] to:[BBB]]" (names ascending, values in
  // order, separated by blanks); an empty query prints "map[]".
  std::string QueryValuesText();

  // Returns the value captured by the route's parameter `name` (percent-decoded once), or "".
  std::string_view PathValue(std::string_view name) const;
  void SetPathValues(std::vector<std::pair<std::string, std::string>> values);

  // Answers with `status` and exactly the bytes of `body`, with Content-Type
  // "text/plain; charset=UTF-8" unless one is set. Fails only when the answer was already
  // started.
  [[nodiscard]] Status Text(int status, std::string body);
  // Answers with `status` and `value` as JSON: compact, or indented by two blanks when the query
  // string names `pretty`; "<", ">", "&", U+2028 and U+2029 escaped; one line break after it;
  // for a status in 200..299 the query value `fields` selects members. Content-Type
  // "application/json; charset=UTF-8" unless one is set. Fails, writing nothing, when `fields`
  // holds a modifier that cannot be read, or when the answer was already started.
  [[nodiscard]] Status Json(int status, const boost::json::value& value);

  // Who sent the request, as identity loading found (guest by default).
  AuthKind auth() const { return auth_; }
  void set_auth(AuthKind auth) { auth_ = auth; }
  // When the start-time stamp layer ran, if it did.
  std::optional<std::chrono::steady_clock::time_point> started_at() const { return started_at_; }
  void set_started_at(std::chrono::steady_clock::time_point t) { started_at_ = t; }
  // The Allow list that route lookup produced for a path matched without the method, or "".
  const std::string& allow() const { return allow_; }
  void set_allow(std::string allow) { allow_ = std::move(allow); }

 private:
  void ParseQueryOnce();

  Request request_;
  Response response_;
  std::optional<QueryValues> query_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  AuthKind auth_ = AuthKind::kGuest;
  std::optional<std::chrono::steady_clock::time_point> started_at_;
  std::string allow_;
};

}  // namespace platform::http
