#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/request_context.h"
#include "platform/http/router.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace platform::http {

// One request log entry, made by the front door for a failure that reached its translation.
struct RequestLogEntry {
  std::string message;  // "GET /decoded/uri?x=1"
  std::optional<double> exec_time_ms;
  std::string error;    // the error answer's message
  std::string details;  // the text of the error answer's cause
  std::string url;      // the request URI as received
  std::string method;
  int status = 0;
  std::string auth;  // "guest", "authRecord" or "admin"
  std::string referer;
  std::string user_agent;
  // The addresses are stored only when the host logs them (`log_ip`); otherwise they are empty
  // and the entry leaves them out.
  bool log_ip = false;
  std::string user_ip;
  std::string remote_ip;
};

// What the front door needs of the host.
struct FrontDoorOptions {
  // The cross-origin layer's allowed origins; empty means the single entry "*".
  std::vector<std::string> allowed_origins;
  // Host names answered with the 307 "www." redirect before routing (empty: no redirect step).
  std::vector<std::string> redirect_hosts;
  // Identity loading: the kind of identity behind a token (Authorization less "Bearer ").
  std::function<AuthKind(std::string_view token)> identify;
  // Hands a request log entry to the host's log store. Called on an I/O thread once the request's
  // task has moved on to writing the answer, so it must only queue the entry, never block. Null,
  // or a callback that decides to drop it (retention 0), logs nothing.
  std::function<void(RequestLogEntry)> log_failure;
  // Whether request log entries carry userIp and remoteIp.
  std::function<bool()> log_ip;
  // The host's own layers, run in order after the start-time stamp and before the cross-origin
  // layer (empty: none).
  std::vector<Middleware> layers;
  // A debug-level line for the host's logger (a failed write of an error answer).
  std::function<void(std::string)> log_debug;
};

struct ServerOptions {
  std::chrono::seconds header_timeout{30};    // Default: 30 s to read a request's header
  std::chrono::seconds request_timeout{600};  // Default: 600 s to read a whole request
  std::chrono::seconds idle_timeout{600};     // Default: 600 s for an idle kept-alive connection
  std::size_t max_header_bytes = 1 << 20;     // Default: 1 MiB of request line and headers
  unsigned threads = 0;                       // Default: 0, one I/O thread per core
};

// What a TLS server needs: its context and a way to have a certificate ready before a handshake.
struct TlsOptions {
  // The TLS server context (versions, ciphers, ALPN, the certificate per SNI name); the server
  // owns it from UseTls on.
  ssl_ctx_st* context = nullptr;
  // Called with the name a ClientHello asks for, before its handshake; calls `done` (from any
  // thread) once a certificate for it is ready or known to be out of reach. Null: not asked.
  std::function<void(std::string name, std::function<void(Status)> done)> prepare;
};

// Whether `text` is all decimal digits (and not empty): a port written as a number, not named.
bool IsPortNumberText(std::string_view text);
// The port that `text` numbers, when it is one (0 to 65535, decimal digits only).
std::optional<std::uint16_t> PortNumber(std::string_view text);

// The HTTP/1.1 server: accepts connections on one address, runs each connection as one
// coroutine, passes every request through the front door (layers, route lookup, handler,
// failure translation) and writes the answer. Plain HTTP, or TLS after UseTls.
//
// Thread safety: Listen and Serve are called once from the command's thread; Stop from any.
class Server {
 public:
  Server(const Router& router, FrontDoorOptions front_door, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on `address` ("host:port"; port 0 picks a free one). Fails with the
  // system's text, for example when the address is in use.
  [[nodiscard]] Status Listen(const std::string& address);
  // Makes every connection speak TLS with `tls`; call before Serve.
  void UseTls(TlsOptions tls);
  // The bound port, after Listen.
  std::uint16_t port() const;
  // Serves until Stop; returns success when Stop ended it, or the listening failure.
  [[nodiscard]] Status Serve();
  // Closes the listeners at once, closes idle connections, and waits at most `grace` for
  // requests in progress (each gets its answer with "Connection: close"); then Serve returns,
  // and requests still running are cut off when the server is destroyed. Never call it from a
  // handler: it would wait for its own request. Always succeeds.
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
