#include "platform/client/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/client/transfer_loop.h"

namespace platform::client {
namespace {

using namespace std::chrono_literals;

// What the test server does with one request: write `bytes`, then keep the connection open for
// the next request, close it, or (stall) never answer at all. With `close_when_idle_for` the
// connection closes once no next request came for that long, as a server's keep-alive limit does.
struct Reply {
  std::string bytes;
  bool close_after = false;
  bool stall = false;
  std::chrono::milliseconds close_when_idle_for{0};
  // Written a moment after `bytes`, apart from them, as an upstream that sends more than its
  // answer does.
  std::string late_bytes{};
};

std::string Answer(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// An HTTP/1.1 peer on 127.0.0.1, one thread per connection, that records every request head it
// reads and answers it with `respond`; plain sockets, or TLS with `tls`'s certificate. A TLS
// connection closes with a close_notify first.
class TinyServer {
 public:
  explicit TinyServer(std::function<Reply(const std::string& head)> respond, SSL_CTX* tls = nullptr)
      : respond_(std::move(respond)), tls_(tls) {
    // A TLS write to a peer that left raises SIGPIPE, which the service ignores too.
    if (tls_ != nullptr) ::signal(SIGPIPE, SIG_IGN);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listen_fd_, 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~TinyServer() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::lock_guard lock(mutex_);
    for (std::thread& t : workers_) t.join();
  }

  std::string base() const {
    return (tls_ != nullptr ? "https" : "http") + std::string("://127.0.0.1:") +
           std::to_string(port_);
  }
  int connections() const { return connections_; }
  // Connections that the server closed at their Reply's idle limit.
  int closed_when_idle() const { return closed_when_idle_; }
  // Connections that the client closed (the server saw the end of its stream).
  int closed_by_client() const { return closed_by_client_; }
  // Replies whose late bytes have been written.
  int late_writes() const { return late_writes_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0 || stop_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      ++connections_;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Waits for readable data, at most `limit` (zero: no limit), checking for the server's stop
  // every few milliseconds.
  bool WaitReadable(int fd, SSL* ssl, std::chrono::milliseconds limit = {}) {
    const auto start = std::chrono::steady_clock::now();
    while (!stop_ && (limit.count() == 0 || std::chrono::steady_clock::now() - start < limit)) {
      if (ssl != nullptr && SSL_pending(ssl) > 0) return true;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void Serve(int fd) {
    SSL* ssl = nullptr;
    if (tls_ != nullptr) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) return Close(fd, ssl);
    }
    std::string buffer;
    for (;;) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        char chunk[4096];
        if (!WaitReadable(fd, ssl)) return Close(fd, ssl);
        ssize_t n = ssl != nullptr ? SSL_read(ssl, chunk, sizeof chunk)
                                   : ::recv(fd, chunk, sizeof chunk, 0);
        if (n == 0) ++closed_by_client_;
        if (n <= 0) return Close(fd, ssl);
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      std::string head = buffer.substr(0, end + 4);
      buffer.erase(0, end + 4);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
      }
      Reply reply = respond_(head);
      if (reply.stall) {
        while (!stop_) std::this_thread::sleep_for(10ms);
        return Close(fd, ssl);
      }
      if (ssl != nullptr) {
        SSL_write(ssl, reply.bytes.data(), static_cast<int>(reply.bytes.size()));
      } else {
        ::send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
      }
      if (!reply.late_bytes.empty()) {
        std::this_thread::sleep_for(50ms);
        if (ssl != nullptr) {
          SSL_write(ssl, reply.late_bytes.data(), static_cast<int>(reply.late_bytes.size()));
        } else {
          ::send(fd, reply.late_bytes.data(), reply.late_bytes.size(), MSG_NOSIGNAL);
        }
        ++late_writes_;
      }
      if (reply.close_after) return Close(fd, ssl);
      if (reply.close_when_idle_for.count() > 0 &&
          !WaitReadable(fd, ssl, reply.close_when_idle_for)) {
        ++closed_when_idle_;
        return Close(fd, ssl);
      }
    }
  }

  static void Close(int fd, SSL* ssl) {
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::close(fd);
  }

  std::function<Reply(const std::string&)> respond_;
  SSL_CTX* tls_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::atomic<int> connections_ = 0;
  std::atomic<int> closed_by_client_ = 0;
  std::atomic<int> closed_when_idle_ = 0;
  std::atomic<int> late_writes_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<std::string> requests_;
};

Options Quick() {
  Options options;
  options.connect_timeout = 500ms;
  options.total_timeout = 500ms;
  return options;
}

// For exchanges that must succeed: the default time-outs, so that a loaded machine does not turn
// a slow answer into a failure.
Options Patient() { return Options(); }

// Runs one Get to its end on an io_context of this thread.
Result<Response> RunGet(HttpClient& client, Request request) {
  boost::asio::io_context io;
  std::optional<Result<Response>> out;
  boost::asio::co_spawn(
      io, [&]() -> Task<void> { out = co_await client.Get(std::move(request)); },
      boost::asio::detached);
  io.run();
  return std::move(*out);
}

int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(HttpClient, AnyPeerStatusIsASuccessWithTheBodyAsSent) {
  for (int status : {200, 304, 404, 500}) {
    std::string body = status == 304 ? "" : "{\"status\": " + std::to_string(status) + "}\r\n";
    TinyServer server([&](const std::string&) { return Reply{Answer(status, body)}; });
    HttpClient client(Patient());
    Result<Response> got = RunGet(client, {server.base() + "/x", {}});
    ASSERT_TRUE(got.has_value()) << status << ": " << got.error().FullText();
    EXPECT_EQ(got->status, status);
    EXPECT_EQ(got->body, body);
  }
}

TEST(HttpClient, SendsTheCallersHeadersAndNoCompressionRequestEvenWithAProxyInTheEnvironment) {
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  TinyServer server([](const std::string&) { return Reply{Answer(200, "ok")}; });
  HttpClient client(Patient());
  Result<Response> got = RunGet(client, {server.base() + "/next/A%20B/to/C?accessToken=t",
                                         {{"If-Modified-Since", "Tue, 5 Mar 2024 09:07:02 GMT"}}});
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(got.has_value()) << got.error().FullText();
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string head = server.requests()[0];
  EXPECT_EQ(head.rfind("GET /next/A%20B/to/C?accessToken=t HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nIf-Modified-Since: Tue, 5 Mar 2024 09:07:02 GMT\r\n"),
            std::string::npos);
  EXPECT_NE(head.find("\r\nUser-Agent: tovrane/"), std::string::npos) << head;
  EXPECT_EQ(head.find("Accept-Encoding"), std::string::npos) << head;
  EXPECT_EQ(head.find("Cookie"), std::string::npos) << head;
}

TEST(HttpClient, ReusesTheConnectionAndFollowsRedirects) {
  TinyServer server([](const std::string& head) {
    if (head.rfind("GET /old ", 0) == 0) return Reply{Answer(302, "", "Location: /new\r\n")};
    return Reply{Answer(200, "here")};
  });
  HttpClient client(Patient());
  for (int i = 0; i < 3; ++i) {
    Result<Response> got = RunGet(client, {server.base() + "/old", {}});
    ASSERT_TRUE(got.has_value()) << got.error().FullText();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "here");
  }
  EXPECT_EQ(server.requests().size(), 6u);
  EXPECT_EQ(server.connections(), 1);
}

// The client keeps the handles of finished transfers for later ones: nothing of an earlier
// transfer (its headers, its failure) carries over into the next.
TEST(HttpClient, ATransferCarriesNothingOfTheOneBeforeIt) {
  TinyServer server([](const std::string& head) {
    if (head.rfind("GET /missing ", 0) == 0) return Reply{Answer(404, "")};
    return Reply{Answer(200, "ok")};
  });
  HttpClient client(Quick());
  Result<Response> first = RunGet(client, {server.base() + "/missing", {{"X-First", "1"}}});
  ASSERT_TRUE(first.has_value()) << first.error().FullText();
  EXPECT_EQ(first->status, 404);
  Result<Response> refused =
      RunGet(client, {"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x", {}});
  ASSERT_FALSE(refused.has_value());
  Result<Response> second = RunGet(client, {server.base() + "/second", {}});
  ASSERT_TRUE(second.has_value()) << second.error().FullText();
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, "ok");
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_NE(server.requests()[0].find("\r\nX-First: 1\r\n"), std::string::npos);
  EXPECT_EQ(server.requests()[1].find("X-First"), std::string::npos) << server.requests()[1];
}

TEST(HttpClient, ClosesIdleConnectionsAfterTheIdleLimit) {
  TinyServer server([](const std::string&) { return Reply{Answer(200, "ok")}; });
  Options options = Patient();
  options.idle_timeout = 1s;
  HttpClient client(options);
  ASSERT_TRUE(RunGet(client, {server.base() + "/", {}}).has_value());
  // Nothing more is sent: only the client's own idle clean-up can end the connection.
  for (int i = 0; i < 1000 && server.closed_by_client() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.closed_by_client(), 1);
  EXPECT_TRUE(RunGet(client, {server.base() + "/", {}}).has_value());
  EXPECT_EQ(server.connections(), 2);
}

TEST(HttpClient, TransportFailuresBecomeBadGatewayOrGatewayTimeout) {
  struct Case {
    const char* name;
    Reply reply;
    int status;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"stalled peer", Reply{"", false, true}, 504, "Gateway Timeout."},
      {"body cut off", Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", true}, 502,
       "Bad Gateway."},
      {"closed without answer", Reply{"", true}, 502, "Bad Gateway."},
      {"not HTTP", Reply{"hello\r\n\r\n", true}, 502, "Bad Gateway."},
      // No request asks for an upgrade: the answer is broken, not late.
      {"switched protocols unasked",
       Reply{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n" +
             Answer(200, "x")},
       502, "Bad Gateway."},
      {"switched protocols without a reason phrase",
       Reply{"HTTP/1.1 101\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n" + Answer(200, "x")}, 502,
       "Bad Gateway."},
  };
  for (const Case& c : cases) {
    TinyServer server([&](const std::string&) { return c.reply; });
    HttpClient client(Quick());
    Result<Response> got = RunGet(client, {server.base() + "/", {}});
    ASSERT_FALSE(got.has_value()) << c.name;
    const Error* http = got.error().Find(ErrorKind::kHttp);
    ASSERT_NE(http, nullptr) << c.name;
    EXPECT_EQ(http->status(), c.status) << c.name;
    EXPECT_EQ(http->text(), c.message) << c.name;
    ASSERT_NE(http->cause(), nullptr) << c.name;
    EXPECT_FALSE(http->cause()->text().empty()) << c.name;
  }
}

// An answer body longer than the limit fails the call, whether its length came first or not;
// one exactly as long as the limit is an answer.
TEST(HttpClient, AnAnswerLongerThanTheLimitIsBadGateway) {
  const std::string limit_long(1000, 'b');
  const auto chunked = [](const std::string& body) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" +
           body + "\r\n0\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"as long as the limit", Answer(200, limit_long), true},
      {"as long as the limit, chunked", chunked(limit_long), true},
      {"longer, its length given", Answer(200, limit_long + "b"), false},
      {"longer, chunked", chunked(limit_long + "b"), false},
      {"far longer, chunked", chunked(std::string(1 << 20, 'b')), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TinyServer server([&](const std::string&) { return Reply{c.bytes}; });
    Options options = Patient();
    options.max_body_bytes = limit_long.size();
    HttpClient client(options);
    Result<Response> got = RunGet(client, {server.base() + "/", {}});
    if (c.answered) {
      ASSERT_TRUE(got.has_value()) << got.error().FullText();
      EXPECT_EQ(got->body, limit_long);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    const Error* http = got.error().Find(ErrorKind::kHttp);
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->status(), 502);
    ASSERT_NE(http->cause(), nullptr);
    EXPECT_EQ(http->cause()->text(), "the answer is longer than 1000 bytes");
  }
}

// A time-out's cause tells of the time-out, also when libcurl kept the text of an earlier step
// of the transfer that it recovered from.
TEST(HttpClient, ATimeOutsCauseTellsOfTheTimeOut) {
  const struct {
    int code;
    std::string detail;
    int status;
    std::string cause;
  } cases[] = {
      {CURLE_OPERATION_TIMEDOUT, "Operation timed out after 15000 milliseconds", 504,
       "Operation timed out after 15000 milliseconds"},
      {CURLE_OPERATION_TIMEDOUT, "SSL connection timeout", 504, "SSL connection timeout"},
      {CURLE_OPERATION_TIMEDOUT, "Send failure: Broken pipe", 504,
       "Timeout was reached (before it: Send failure: Broken pipe)"},
      {CURLE_OPERATION_TIMEDOUT, "", 504, "Timeout was reached"},
      {CURLE_SEND_ERROR, "Send failure: Broken pipe", 502, "Send failure: Broken pipe"},
  };
  for (const auto& c : cases) {
    const Error error = internal::TransferError(c.code, c.detail);
    EXPECT_EQ(error.status(), c.status) << c.detail;
    ASSERT_NE(error.cause(), nullptr);
    EXPECT_EQ(error.cause()->text(), c.cause);
  }
}

TEST(HttpClient, RefusedPortIsBadGateway) {
  HttpClient client(Quick());
  Result<Response> got =
      RunGet(client, {"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/", {}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().status(), 502);
  EXPECT_EQ(got.error().text(), "Bad Gateway.");
  ASSERT_NE(got.error().cause(), nullptr);
}

// Answers every GET with its own path.
Reply EchoPath(const std::string& head) {
  return Reply{Answer(200, head.substr(4, head.find(' ', 4) - 4))};
}

// Two Content-Length values that differ leave no length to read the body by: the answer fails
// rather than a cut-off body passing for whole, and the next call gets its own answer. Values
// that agree, also as a list, are one length.
TEST(HttpClient, ContentLengthsThatDisagreeAreBadGateway) {
  struct Case {
    const char* extra;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"Content-Length: 3\r\n", false},       {"content-length: 12\r\n", false},
      {"Content-Length: 10, 3\r\n", false},   {"Content-Length: 10\r\n", true},
      {"Content-Length:  10 , 10\r\n", true},
  };
  for (const Case& c : cases) {
    TinyServer server([&](const std::string& head) {
      if (head.find("/next") != std::string::npos) return EchoPath(head);
      return Reply{Answer(200, "0123456789", c.extra)};
    });
    HttpClient client(Patient());
    Result<Response> got = RunGet(client, {server.base() + "/", {}});
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.extra << got.error().FullText();
      EXPECT_EQ(got->body, "0123456789") << c.extra;
    } else {
      ASSERT_FALSE(got.has_value()) << c.extra << got->body;
      EXPECT_EQ(got.error().status(), 502) << c.extra;
      EXPECT_EQ(got.error().text(), "Bad Gateway.") << c.extra;
    }
    Result<Response> next = RunGet(client, {server.base() + "/next", {}});
    ASSERT_TRUE(next.has_value()) << c.extra << next.error().FullText();
    EXPECT_EQ(next->body, "/next") << c.extra;
  }
}

TEST(HttpClient, ConcurrentCallersEachResumeOnTheirOwnExecutor) {
  TinyServer server(EchoPath);
  HttpClient client(Patient());
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5;
  std::atomic<int> wrong = 0;
  std::atomic<int> done = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      boost::asio::io_context io;
      for (int i = 0; i < kPerThread; ++i) {
        boost::asio::co_spawn(
            io,
            [&, t, i]() -> Task<void> {
              const auto me = std::this_thread::get_id();
              std::string path = "/" + std::to_string(t) + "-" + std::to_string(i);
              // No temporaries or braced aggregates here: GCC 12 destroys them twice in a
              // coroutine.
              Request request;
              request.url = server.base() + path;
              Result<Response> got = co_await client.Get(std::move(request));
              if (std::this_thread::get_id() != me || !got || got->body != path) ++wrong;
              ++done;
            },
            boost::asio::detached);
      }
      io.run();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(done, kThreads * kPerThread);
  EXPECT_EQ(wrong, 0);
}

TEST(HttpClient, CallersOnOneLoopRunBySeveralThreadsEachGetTheirOwnAnswer) {
  TinyServer server(EchoPath);
  HttpClient client(Patient());
  constexpr int kCallers = 12;
  std::atomic<int> wrong = 0;
  std::atomic<int> done = 0;
  boost::asio::io_context io;
  for (int i = 0; i < kCallers; ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> Task<void> {
          std::string path = "/shared-" + std::to_string(i);
          Request request;
          request.url = server.base() + path;
          Result<Response> got = co_await client.Get(std::move(request));
          if (!got || got->body != path) ++wrong;
          ++done;
        },
        boost::asio::detached);
  }
  std::vector<std::thread> runners;
  for (int t = 0; t < 3; ++t) runners.emplace_back([&] { io.run(); });
  for (std::thread& t : runners) t.join();
  EXPECT_EQ(done, kCallers);
  EXPECT_EQ(wrong, 0);
}

// Answers that reach a busy loop together are run in parts, so that what the loop had queued
// meanwhile is not held up behind all of them; none is lost or mixed up on the way.
// The pool limits the idle connections, not those in use: with more callers than the pool holds
// each one's connection stays open for the next call, and once they are done at most the pool's
// size stay open.
TEST(HttpClient, ManyCallersKeepTheirConnectionsAndThePoolHoldsTheIdleOnes) {
  constexpr int kCallers = 16;
  constexpr int kCallsEach = 4;
  std::atomic<int> answered = 0;
  TinyServer server([&](const std::string& head) {
    // Answers come at different times, as an upstream's do: calls finish one by one while the
    // others are still in flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + (answered++ * 7) % 23));
    return EchoPath(head);
  });
  HttpClient client(Patient());
  ASSERT_EQ(Options().max_idle_connections, 10u);
  boost::asio::io_context io;
  int wrong = 0;
  for (int i = 0; i < kCallers; ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> Task<void> {
          for (int call = 0; call < kCallsEach; ++call) {
            std::string path = "/caller-" + std::to_string(i) + "-" + std::to_string(call);
            Request request;  // named: GCC 12 destroys a braced temporary in co_await twice
            request.url = server.base() + path;
            Result<Response> got = co_await client.Get(std::move(request));
            if (!got || got->body != path) ++wrong;
          }
        },
        boost::asio::detached);
  }
  io.run();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kCallers * kCallsEach));
  // Calls reuse the connections of the calls before them. (Closing every connection that finished
  // while more than ten were in use made one per call. A caller resumed late, on a loaded machine,
  // can leave fewer in flight for a moment, so that the pool trims to its ten idle and a few
  // later calls open new ones: no exact count.)
  EXPECT_LE(server.connections(), kCallers * kCallsEach / 2);
  auto still_open = [&] { return server.connections() - server.closed_by_client(); };
  for (int i = 0; i < 500 && still_open() > 10; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LE(still_open(), 10);
}

// A wave of answers that come back together leaves each call's connection idle at once, more
// than the pool holds; once nothing is in flight for a moment only those beyond the pool close,
// and the pool's worth stays for the next calls.
TEST(HttpClient, AWaveBeyondThePoolLeavesThePoolsWorthOpen) {
  constexpr int kWave = 24;
  constexpr int kPool = 10;
  std::mutex mutex;
  std::condition_variable all_in;
  int arrived = 0;
  int wave = kWave;
  TinyServer server([&](const std::string& head) {
    std::unique_lock lock(mutex);
    ++arrived;
    all_in.notify_all();
    all_in.wait(lock, [&] { return arrived >= wave; });  // the whole wave is answered at once
    return EchoPath(head);
  });
  HttpClient client(Patient());
  ASSERT_EQ(Options().max_idle_connections, static_cast<std::size_t>(kPool));
  auto run_wave = [&](int callers, const std::string& name) {
    boost::asio::io_context io;
    int right = 0;
    for (int i = 0; i < callers; ++i) {
      boost::asio::co_spawn(
          io,
          [&, i]() -> Task<void> {
            Request request;
            request.url = server.base() + "/" + name + "-" + std::to_string(i);
            Result<Response> got = co_await client.Get(std::move(request));
            if (got && got->body == "/" + name + "-" + std::to_string(i)) ++right;
          },
          boost::asio::detached);
    }
    io.run();
    return right;
  };

  ASSERT_EQ(run_wave(kWave, "first"), kWave);
  ASSERT_EQ(server.connections(), kWave);
  auto still_open = [&] { return server.connections() - server.closed_by_client(); };
  for (int i = 0; i < 500 && still_open() > kPool; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);  // nothing more closes
  EXPECT_EQ(still_open(), kPool);

  {
    std::lock_guard lock(mutex);
    arrived = 0;
    wave = kPool;
  }
  EXPECT_EQ(run_wave(kPool, "second"), kPool);
  EXPECT_EQ(server.connections(), kWave);  // the pool's connections took the second wave
}

TEST(HttpClient, AWaveOfAnswersIsRunInPartsAndEveryCallerGetsItsOwn) {
  constexpr int kCallers = 48;
  std::mutex mutex;
  std::condition_variable all_in;
  int arrived = 0;
  TinyServer server([&](const std::string& head) {
    std::unique_lock lock(mutex);
    if (++arrived == kCallers) all_in.notify_all();
    all_in.wait(lock, [&] { return arrived == kCallers; });  // everyone is answered at once
    return EchoPath(head);
  });
  HttpClient client(Patient());
  boost::asio::io_context io;
  int wrong = 0;
  int done = 0;
  int done_when_marker_ran = -1;
  for (int i = 0; i < kCallers; ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> Task<void> {
          std::string path = "/wave-" + std::to_string(i);
          Request request;
          request.url = server.base() + path;
          Result<Response> got = co_await client.Get(std::move(request));
          if (!got || got->body != path) ++wrong;
          if (++done == 1) boost::asio::post(io, [&] { done_when_marker_ran = done; });
        },
        boost::asio::detached);
  }
  // Holds the loop until every answer has been sent and handed over, so they arrive as one.
  boost::asio::post(io, [&] {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (arrived == kCallers) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(300ms);
  });
  io.run();
  EXPECT_EQ(done, kCallers);
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(done_when_marker_ran, 0);
  EXPECT_LT(done_when_marker_ran, kCallers);
}

TEST(HttpClient, StoppingTheClientFailsTransfersInFlight) {
  TinyServer server([](const std::string&) { return Reply{"", false, true}; });
  boost::asio::io_context io;
  std::optional<Result<Response>> out;
  {
    Options options;  // long time-outs: only the client's end can finish the transfer
    auto client = std::make_unique<HttpClient>(options);
    boost::asio::co_spawn(
        io,
        [&]() -> Task<void> {
          Request request;
          request.url = server.base() + "/";
          out = co_await client->Get(std::move(request));
        },
        boost::asio::detached);
    io.run_one();  // starts the coroutine and submits the transfer
    while (server.requests().empty()) std::this_thread::sleep_for(5ms);
    client.reset();
  }
  io.run();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().status(), 502);
}

// tools/departures-sim in a child process: HTTPS on 127.0.0.1 with a CA made at start.
class SimPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ =
        std::filesystem::temp_directory_path() / ("client-test-sim-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string ready = (dir_ / "ready.json").string();
    const std::string sim = std::string(TOVRANE_SOURCE_DIR) + "/tools/departures-sim";
    std::vector<std::string> args = {
        "python3",           sim,   "--ready-file", ready,
        "--token",           "tok", "--dir",        (dir_ / "tls").string(),
        "--exit-with-parent"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    for (int i = 0; pid_ != 0 && i < 3000 && !std::filesystem::exists(ready); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::ifstream in(ready);
    std::stringstream text;
    text << in.rdbuf();
    // {"port": N, "ca": "PATH", ...}: the two members this test needs.
    const std::string json = text.str();
    auto member = [&](const std::string& name) {
      std::size_t at = json.find("\"" + name + "\": ");
      if (at == std::string::npos) return std::string();
      at += name.size() + 4;
      if (json[at] == '"') return json.substr(at + 1, json.find('"', at + 1) - at - 1);
      return json.substr(at, json.find_first_of(",}", at) - at);
    };
    port_ = member("port");
    ca_ = member("ca");
  }

  static void TearDownTestSuite() {
    if (pid_ != 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  void SetUp() override {
    if (port_.empty() || ca_.empty()) GTEST_SKIP() << "departures-sim did not start";
  }

  // A client whose trust store is only the sim's CA (or the default store when `ca` is empty).
  static std::unique_ptr<HttpClient> ClientTrusting(const std::string& ca) {
    if (ca.empty()) {
      ::unsetenv("SSL_CERT_FILE");
    } else {
      ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    }
    ::unsetenv("SSL_CERT_DIR");
    auto client = std::make_unique<HttpClient>(Patient());
    ::unsetenv("SSL_CERT_FILE");
    return client;
  }

  // A client whose trust store is a directory of certificates named by their subject hash.
  static std::unique_ptr<HttpClient> ClientTrustingDirectory(const std::string& dir) {
    ::unsetenv("SSL_CERT_FILE");
    ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
    auto client = std::make_unique<HttpClient>(Patient());
    ::unsetenv("SSL_CERT_DIR");
    return client;
  }

  // A directory holding the sim's CA as HASH.0, the layout OpenSSL looks certificates up in.
  static std::string HashedCaDirectory() {
    const std::filesystem::path dir = dir_ / "hashed-ca";
    std::filesystem::create_directories(dir);
    FILE* in = std::fopen(ca_.c_str(), "r");
    if (in == nullptr) return {};
    X509* cert = PEM_read_X509(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    if (cert == nullptr) return {};
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
    X509_free(cert);
    std::filesystem::copy_file(ca_, dir / name, std::filesystem::copy_options::overwrite_existing);
    return dir.string();
  }

  // A server context with the sim's certificate, for a TinyServer over TLS.
  static std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ServerTls() {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_server_method()),
                                                          &SSL_CTX_free);
    const std::string cert = (dir_ / "tls" / "server.pem").string();
    const std::string key = (dir_ / "tls" / "server.key").string();
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(tls.get(), cert.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(tls.get(), key.c_str(), SSL_FILETYPE_PEM), 1);
    return tls;
  }

  static std::string Https(const std::string& host, const std::string& path) {
    return "https://" + host + ":" + port_ + path;
  }
  static std::string Control(const std::string& path) { return "http://127.0.0.1:" + port_ + path; }

  static inline std::filesystem::path dir_;
  static inline pid_t pid_ = 0;
  static inline std::string port_;
  static inline std::string ca_;
};

TEST_F(SimPeer, TrustsTheCertificateFileFromTheEnvironmentForBothNames) {
  auto client = ClientTrusting(ca_);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    Result<Response> got = RunGet(*client, {Https(host, "/all/PAD/to/RDG/10?accessToken=tok"), {}});
    ASSERT_TRUE(got.has_value()) << host << ": " << got.error().FullText();
    EXPECT_EQ(got->status, 200);
    EXPECT_NE(got->body.find("\"departures\": ["), std::string::npos);
  }
}

TEST_F(SimPeer, TrustsACertificateDirectoryFromTheEnvironmentOnEveryNewConnection) {
  const std::string dir = HashedCaDirectory();
  ASSERT_FALSE(dir.empty());
  auto client = ClientTrustingDirectory(dir);
  // Two names: two connections, each checked against the store read once.
  for (const char* host : {"127.0.0.1", "localhost", "127.0.0.1"}) {
    Result<Response> got = RunGet(*client, {Https(host, "/next/A/to/B?accessToken=tok"), {}});
    ASSERT_TRUE(got.has_value()) << host << ": " << got.error().FullText();
    EXPECT_EQ(got->status, 200);
  }
}

TEST_F(SimPeer, UnreadableCaFileIsBadGatewayNamingTheFile) {
  const std::string missing = (dir_ / "no-such-ca.pem").string();
  auto client = ClientTrusting(missing);
  Result<Response> got = RunGet(*client, {Https("127.0.0.1", "/next/A/to/B?accessToken=tok"), {}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().status(), 502);
  EXPECT_NE(got.error().FullText().find(missing), std::string::npos) << got.error().FullText();
}

TEST_F(SimPeer, UntrustedCertificateIsBadGateway) {
  auto client = ClientTrusting("");
  Result<Response> got = RunGet(*client, {Https("127.0.0.1", "/next/A/to/B?accessToken=tok"), {}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().status(), 502);
  ASSERT_NE(got.error().cause(), nullptr);
}

TEST_F(SimPeer, BodyCutOffOverTlsIsBadGateway) {
  auto client = ClientTrusting(ca_);
  ASSERT_EQ(RunGet(*client, {Control("/_sim/fault?mode=cut&count=1"), {}})->status, 200);
  Result<Response> got = RunGet(*client, {Https("127.0.0.1", "/next/A/to/B?accessToken=tok"), {}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().status(), 502);
  EXPECT_EQ(got.error().text(), "Bad Gateway.");
}

// The upstream closes the connections it kept idle, each with a close_notify first, as a server
// with a keep-alive limit shorter than the pool's does. libcurl takes a connection with that
// alert unread for alive and gives up on a call once five such connections in a row failed it;
// the call after a full pool was closed still gets its answer.
TEST_F(SimPeer, ACallAfterTheUpstreamClosedEveryPooledConnectionGetsItsAnswer) {
  constexpr int kCallers = 10;  // the pool's size: each one's connection stays idle afterwards
  auto tls = ServerTls();
  std::mutex mutex;
  std::condition_variable all_in;
  int arrived = 0;
  TinyServer server(
      [&](const std::string& head) {
        {
          // The first calls are answered together, so each one has a connection of its own.
          std::unique_lock lock(mutex);
          if (++arrived == kCallers) all_in.notify_all();
          all_in.wait(lock, [&] { return arrived >= kCallers; });
        }
        Reply reply = EchoPath(head);
        reply.close_when_idle_for = 100ms;
        return reply;
      },
      tls.get());
  auto client = ClientTrusting(ca_);
  boost::asio::io_context io;
  int answered = 0;
  for (int i = 0; i < kCallers; ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> Task<void> {
          Request request;
          request.url = server.base() + "/first-" + std::to_string(i);
          Result<Response> got = co_await client->Get(std::move(request));
          if (got && got->body == "/first-" + std::to_string(i)) ++answered;
        },
        boost::asio::detached);
  }
  io.run();
  ASSERT_EQ(answered, kCallers);
  ASSERT_EQ(server.connections(), kCallers);
  for (int i = 0; i < 1000 && server.closed_when_idle() < kCallers; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.closed_when_idle(), kCallers);

  Result<Response> got = RunGet(*client, {server.base() + "/after", {}});
  ASSERT_TRUE(got.has_value()) << got.error().FullText();
  EXPECT_EQ(got->body, "/after");
}

// Bytes an upstream sends beyond its answer (a body longer than its Content-Length, a body after
// a 304) wait on the pooled connection. Read as the next call's answer they would shift every
// later answer on that connection by one: the next call gets its own answer instead.
TEST_F(SimPeer, BytesLeftOnAPooledConnectionAreNotTakenForTheNextAnswer) {
  auto tls = ServerTls();
  const std::string stray = Answer(200, "stray");
  TinyServer server(
      [&](const std::string& head) {
        Reply reply = EchoPath(head);
        if (head.find("/first") != std::string::npos) reply.late_bytes = stray;
        return reply;
      },
      tls.get());
  auto client = ClientTrusting(ca_);
  Result<Response> first = RunGet(*client, {server.base() + "/first", {}});
  ASSERT_TRUE(first.has_value()) << first.error().FullText();
  EXPECT_EQ(first->body, "/first");
  for (int i = 0; i < 1000 && server.late_writes() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.late_writes(), 1);
  std::this_thread::sleep_for(50ms);  // the stray bytes reach the client's socket

  for (const char* path : {"/second", "/third"}) {
    Result<Response> got = RunGet(*client, {server.base() + path, {}});
    ASSERT_TRUE(got.has_value()) << path << ": " << got.error().FullText();
    EXPECT_EQ(got->body, path);
  }
  EXPECT_EQ(server.connections(), 2);
}

}  // namespace
}  // namespace platform::client
