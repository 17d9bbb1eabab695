#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/task.h"

namespace platform::client {

struct Request {
  std::string url;  // absolute https:// (or http://) URL, already escaped
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Response {
  long status = 0;
  std::string body;  // exactly as sent: no decompression is asked for or done
};

struct Options {
  std::string user_agent;                           // Default: "tovrane/<version>"
  std::size_t max_idle_connections = 10;            // Default: 10
  std::chrono::seconds idle_timeout{30};            // Default: 30 s
  std::chrono::milliseconds connect_timeout{5000};  // Default: 5 s
  std::chrono::milliseconds total_timeout{15000};   // Default: 15 s, the whole answer
  long max_redirects = 10;                          // Default: 10
  // The longest answer body kept; a longer one fails the call (502) instead of growing the
  // process without end.
  std::size_t max_body_bytes = 16 << 20;  // Default: 16 MiB
};

// An outgoing HTTP(S) client over libcurl's multi interface, run on a thread of its own so that
// callers' I/O threads never block. Connections are reused (keep-alive); no proxy whatever the
// environment says; no cookies; no Accept-Encoding; redirects followed; the platform's
// certificate checks, with SSL_CERT_FILE / SSL_CERT_DIR replacing the default store when set.
//
// Thread safety: safe for concurrent use; one instance serves the whole process.
class HttpClient {
 public:
  explicit HttpClient(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends a GET and returns the whole answer, resuming the caller on its own executor. Fails with
  // an HTTP error 504 "Gateway Timeout" when the connect or whole-answer time-out passes, and with
  // an HTTP error 502 "Bad Gateway" when the peer cannot be reached, TLS fails, no headers arrive
  // or the body breaks off; each wraps the transport's own text as its cause. Any status the peer
  // sends is a success here. The exchange runs to its end even if the caller goes away.
  // In a coroutine, fill a named request member by member and pass it with std::move: GCC 12
  // destroys a temporary inside a co_await expression, or one in a braced aggregate, twice.
  Task<Result<Response>> Get(Request request);

  // Reads the certificates named by SSL_CERT_FILE and SSL_CERT_DIR, when either is set, as every
  // client will for its first TLS call; fails with a text naming the file or directory that
  // cannot be read. So a program can refuse to start on a trust store that no call could use.
  [[nodiscard]] static Status CheckTrustOverride();

 private:
  struct Impl;
  struct Initiation;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::client
