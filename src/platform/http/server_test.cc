#include "platform/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/acme/certificate_cache.h"
#include "platform/acme/test_certificates.h"
#include "platform/acme/tls_test_support.h"
#include "platform/base/round.h"
#include "platform/http/recovery.h"
#include "platform/http/response.h"
#include "platform/log/logger.h"
#include "platform/log/stderr_file_for_tests.h"

namespace platform::http {
namespace {

// One answer as read off the wire.
struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (EqualsIgnoreCase(n, name)) return v;
    }
    return "";
  }
  std::vector<std::string> HeaderValues(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [n, v] : headers) {
      if (EqualsIgnoreCase(n, name)) values.push_back(v);
    }
    return values;
  }
  bool HasHeader(std::string_view name) const { return !HeaderValues(name).empty(); }
};

// A socket connected to `port` on 127.0.0.1 (`connected` says whether it is), whose reads give
// up after 10 s: a broken server fails the test instead of hanging it.
int ConnectToLoopback(std::uint16_t port, bool& connected) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  return fd;
}

// A raw TCP client: sends bytes as given and reads answers by their Content-Length.
class Client {
 public:
  explicit Client(std::uint16_t port) { fd_ = ConnectToLoopback(port, connected_); }
  ~Client() { ::close(fd_); }

  bool connected() const { return connected_; }

  // Makes closing the client reset the connection instead of ending it in order.
  void ResetOnClose() {
    linger off{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads one answer; `head` says that it carries no body whatever its Content-Length.
  std::optional<Answer> Read(bool head = false) {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    Answer answer;
    const std::string header = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    std::size_t line_end = header.find("\r\n");
    const std::string status_line = header.substr(0, line_end);
    if (status_line.rfind("HTTP/1.1 ", 0) != 0) return std::nullopt;
    answer.status = std::atoi(status_line.c_str() + 9);
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = header.find("\r\n", start);
      const std::string line = header.substr(start, line_end - start);
      const std::size_t colon = line.find(':');
      answer.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    std::size_t length = 0;
    if (!head && answer.HasHeader("Content-Length")) {
      length = std::stoul(answer.Header("Content-Length"));
    }
    while (pending_.size() < length) {
      if (!Fill()) return std::nullopt;
    }
    answer.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return answer;
  }

  std::optional<Answer> Ask(std::string_view request, bool head = false) {
    Send(request);
    return Read(head);
  }

  // Returns true when the server closed the connection (and sent nothing more).
  bool ClosedByPeer() {
    if (!pending_.empty()) return false;
    char c;
    const ssize_t n = Receive(&c, 1);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  // A receive with a timeout ends with EINTR when the kernel interrupts the thread, where one
  // without would be restarted. On io_uring the kernel interrupts the thread that handed an
  // operation to a ring when it has that operation's work to run, and this thread hands some over
  // whenever it posts to a server's loop (a stop does); the ring's thread gets the outcome.
  ssize_t Receive(char* into, std::size_t size) {
    ssize_t n;
    do {
      n = ::recv(fd_, into, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  bool Fill() {
    char chunk[65536];
    const ssize_t n = Receive(chunk, sizeof chunk);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

std::string RequestText(std::string_view method, std::string_view target,
                        std::string_view extra = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" +
         std::string(extra) + "\r\n";
}

std::string ErrorBody(int code, std::string_view message) {
  return "{\"code\":" + std::to_string(code) + ",\"message\":\"" + std::string(message) +
         "\",\"data\":{}}\n";
}

// Signals between the slow handler and the stop test.
std::atomic<bool> g_slow_started{false};
std::atomic<int> g_handler_runs{0};
std::atomic<bool> g_forever_done{false};

Task<void> Sleep(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

void AddRoutes(Router& router) {
  auto add = [&](std::string_view method, std::string_view pattern, Handler handler) {
    ASSERT_TRUE(router.Add(method, pattern, std::move(handler)));
  };
  add("GET", "/ok", [](RequestContext& ctx) -> Task<Status> {
    ++g_handler_runs;
    co_return ctx.Text(200, "hello");
  });
  add("*", "/any", [](RequestContext& ctx) -> Task<Status> {
    co_return ctx.Text(200, "body of " + ctx.request().method);
  });
  add("GET", "/json", [](RequestContext& ctx) -> Task<Status> {
    co_return ctx.Json(200, boost::json::object{{"a", 1}});
  });
  add("GET", "/path/{name}", [](RequestContext& ctx) -> Task<Status> {
    co_return ctx.Text(200, std::string(ctx.PathValue("name")));
  });
  add("GET", "/api/items", [](RequestContext& ctx) -> Task<Status> {
    co_return ctx.Text(200, "items at " + ctx.request().target);
  });
  add("GET", "/plain", [](RequestContext&) -> Task<Status> {
    co_return Fail(Error::Plain("secret internal text"));
  });
  add("GET", "/teapot", [](RequestContext&) -> Task<Status> {
    co_return Fail(Error::Http(418, "  i'm a teapot ", Error::Plain("kettle")).Wrap("brewing"));
  });
  add("GET", "/api-answer", [](RequestContext&) -> Task<Status> {
    co_return Fail(Error::ApiAnswer(409, "Exactly as it stands").Wrap("outer"));
  });
  add("GET", "/norows",
      [](RequestContext&) -> Task<Status> { co_return Fail(Error::NoRows().Wrap("find record")); });
  add("GET", "/throw", [](RequestContext&) -> Task<Status> {
    throw std::runtime_error("boom");
    co_return Status{};
  });
  add("GET", "/throw-int", [](RequestContext&) -> Task<Status> {
    throw 42;
    co_return Status{};
  });
  // Throws while making its task, before any coroutine runs.
  add("GET", "/throw-sync",
      [](RequestContext&) -> Task<Status> { throw std::logic_error("thrown before the task"); });
  add("GET", "/panic", [](RequestContext&) -> Task<Status> {
    Panic(Error::Http(403, "forbidden"));
    co_return Status{};
  });
  add("GET", "/started", [](RequestContext& ctx) -> Task<Status> {
    (void)ctx.Text(201, "partial");
    co_return Fail(Error::Plain("failed after answering"));
  });
  add("GET", "/header-then-fail", [](RequestContext& ctx) -> Task<Status> {
    ctx.response().headers.Set("X-Custom", "kept");
    co_return Fail(Error::Plain("late failure"));
  });
  add("GET", "/abandon", [](RequestContext&) -> Task<Status> {
    throw AbandonRequest();
    co_return Status{};
  });
  add("POST", "/echo", [](RequestContext& ctx) -> Task<Status> {
    const Request& r = ctx.request();
    co_return ctx.Text(200, std::to_string(r.body.size()) +
                                (r.body_too_large ? " too large" : " ") +
                                (r.body_too_large ? "" : r.body));
  });
  add("GET", "/slow", [](RequestContext& ctx) -> Task<Status> {
    g_slow_started = true;
    co_await Sleep(std::chrono::milliseconds(300));
    co_return ctx.Text(200, "slow done");
  });
  add("GET", "/forever", [](RequestContext& ctx) -> Task<Status> {
    g_slow_started = true;
    co_await Sleep(std::chrono::seconds(60));
    g_forever_done = true;
    co_return ctx.Text(200, "too late");
  });
  add("GET", "/late-failure", [](RequestContext&) -> Task<Status> {
    co_await Sleep(std::chrono::milliseconds(200));
    co_return Fail(Error::Plain("failed while the caller left"));
  });
  // Prints a line, joins its thread's round as a cache lookup does, and prints another.
  add("GET", "/logged/{id}", [](RequestContext& ctx) -> Task<Status> {
    const std::string id(ctx.PathValue("id"));
    log::PrintPieces({"before the round ", id, " end"});
    round::AtEnd([] {});
    log::PrintPieces({"in the round ", id, " end"});
    co_return ctx.Text(200, id);
  });
  add("GET", "/split-header", [](RequestContext& ctx) -> Task<Status> {
    ctx.response().headers.Set("X-Bad", "a\r\nInjected: 1");
    ctx.response().headers.Set("X-Also-Bad", "b\nInjected: 2");
    ctx.response().headers.Set("X-Good", "kept");
    co_return ctx.Text(200, "split");
  });
  // More than a socket takes at once: the answer is written in parts.
  add("GET", "/big", [](RequestContext& ctx) -> Task<Status> {
    std::string body(8 << 20, ' ');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    co_return ctx.Text(200, std::move(body));
  });
  add("GET", "/file", [](RequestContext& ctx) -> Task<Status> {
    char name[] = "/tmp/server_test_XXXXXX";
    const int fd = ::mkstemp(name);
    ::unlink(name);
    const std::string content = "0123456789abcdefghij";
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      co_return Fail(Error::Plain("write"));
    }
    auto file = std::make_shared<OpenFile>(fd);
    Response& response = ctx.response();
    response.body.emplace_back(std::string("<"));
    response.body.emplace_back(FileRange{file, 5, 10});
    response.body.emplace_back(std::string(">"));
    response.started = true;
    co_return Status{};
  });
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  void Start(ServerOptions server_options, std::optional<TlsOptions> tls = std::nullopt) {
    AddRoutes(router_);
    FrontDoorOptions options;
    options.redirect_hosts = {"www.example.com"};
    options.identify = [](std::string_view token) {
      if (token == "admin-token") return AuthKind::kAdmin;
      if (token == "user-token") return AuthKind::kUser;
      return AuthKind::kGuest;
    };
    options.log_failure = [this](RequestLogEntry entry) {
      std::lock_guard lock(mu_);
      entries_.push_back(std::move(entry));
      logged_.notify_all();
    };
    options.log_debug = [this](std::string line) {
      std::lock_guard lock(mu_);
      debug_lines_.push_back(std::move(line));
      logged_.notify_all();
    };
    server_options.threads = 2;
    server_ = std::make_unique<Server>(router_, std::move(options), server_options);
    if (tls) server_->UseTls(std::move(*tls));
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    serving_ = std::thread([this] { served_ = server_->Serve(); });
  }

  void TearDown() override {
    server_->Stop(std::chrono::milliseconds(1000));
    serving_.join();
  }

  // Waits for the request log entry number `count` (counting from 1) and returns it.
  RequestLogEntry WaitForEntry(std::size_t count) {
    std::unique_lock lock(mu_);
    logged_.wait_for(lock, std::chrono::seconds(10), [&] { return entries_.size() >= count; });
    if (entries_.size() < count) return {};
    return entries_[count - 1];
  }

  std::size_t EntryCount() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

  Router router_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  Status served_;
  std::mutex mu_;
  std::condition_variable logged_;
  std::vector<RequestLogEntry> entries_;
  std::vector<std::string> debug_lines_;
};

TEST_F(ServerTest, PipelinedRequestsOnOneConnectionAreAnsweredInOrder) {
  Client client(server_->port());
  client.Send(Get("/ok") + Get("/json") + Get("/path/a%20b"));
  auto first = client.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "hello");
  EXPECT_EQ(first->Header("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(first->Header("X-XSS-Protection"), "1; mode=block");
  EXPECT_EQ(first->Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(first->Header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(first->Header("Vary"), "Origin");
  EXPECT_FALSE(first->HasHeader("Access-Control-Allow-Origin"));
  EXPECT_FALSE(first->HasHeader("Connection"));
  auto second = client.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "{\"a\":1}\n");
  auto third = client.Read();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, "a b");
}

// A client may end a body with a CRLF it does not count; empty lines before a request line,
// even one split across reads, are dropped and the request is served.
TEST_F(ServerTest, EmptyLinesBeforeARequestLineAreDropped) {
  Client client(server_->port());
  client.Send("\r\n" + Get("/ok") + "\r\n\r\n" + Get("/json"));
  for (const char* body : {"hello", "{\"a\":1}\n"}) {
    auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, body);
  }
  client.Send("\r");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto split = client.Ask("\n" + Get("/ok"));
  ASSERT_TRUE(split);
  EXPECT_EQ(split->status, 200);
  // A bare line end is no empty line of this protocol; the parser refuses it.
  Client bare(server_->port());
  auto refused = bare.Ask("\n" + Get("/ok"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
}

// A header that arrives a few bytes at a time, with a tab and bytes beyond ASCII in a field's
// value, is looked at as it comes and served once whole.
TEST_F(ServerTest, AHeaderArrivingInPiecesIsServed) {
  Client client(server_->port());
  const std::string request = Get("/ok", "X-A: a\tb \xc3\xa9\r\n");
  for (std::size_t i = 0; i < request.size(); i += 5) {
    client.Send(request.substr(i, 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "hello");
}

// An answer larger than the socket takes at once arrives whole, the next one after it, while
// the client reads only once the server has had to wait for it.
TEST_F(ServerTest, AnAnswerTooLargeForTheSocketArrivesWholeBeforeTheNext) {
  Client client(server_->port());
  client.Send(Get("/big") + Get("/ok"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto big = client.Read();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200);
  ASSERT_EQ(big->body.size(), std::size_t{8} << 20);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < big->body.size(); ++i) {
    if (big->body[i] != static_cast<char>('a' + i % 23)) ++wrong;
  }
  EXPECT_EQ(wrong, 0u);
  auto next = client.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello");
}

// A field whose value holds a line break is left out of the answer rather than split it.
TEST_F(ServerTest, FieldsWithLineBreaksAreLeftOut) {
  Client client(server_->port());
  auto answer = client.Ask(Get("/split-header"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "split");
  EXPECT_EQ(answer->Header("X-Good"), "kept");
  EXPECT_FALSE(answer->HasHeader("X-Bad"));
  EXPECT_FALSE(answer->HasHeader("X-Also-Bad"));
  EXPECT_FALSE(answer->HasHeader("Injected"));
}

TEST_F(ServerTest, FailuresBecomeTheJsonErrorAnswer) {
  struct Case {
    std::string target;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/plain", 400, "Something went wrong while processing your request."},
      {"/teapot", 418, "I'm a teapot."},
      {"/api-answer", 409, "Exactly as it stands"},
      {"/norows", 404, "The requested resource wasn't found."},
      {"/throw", 400, "Something went wrong while processing your request."},
      {"/throw-sync", 400, "Something went wrong while processing your request."},
      {"/throw-int", 400, "Something went wrong while processing your request."},
      {"/panic", 403, "Forbidden."},
      {"/missing", 404, "Not Found."},
      {"/plain?fields=code", 400, "Something went wrong while processing your request."},
  };
  Client client(server_->port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto answer = client.Ask(Get(c.target));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->Header("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(answer->body, ErrorBody(c.status, c.message));
    EXPECT_EQ(answer->Header("X-Frame-Options"), "SAMEORIGIN");
  }
  // After every failure, abrupt ones included, the same connection serves normally.
  auto after = client.Ask(Get("/ok"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "hello");
}

TEST_F(ServerTest, PrettyErrorAnswerIsIndented) {
  Client client(server_->port());
  auto answer = client.Ask(Get("/plain?pretty"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body,
            "{\n  \"code\": 400,\n  \"message\": \"Something went wrong while processing your "
            "request.\",\n  \"data\": {}\n}\n");
}

TEST_F(ServerTest, HeadersSetBeforeTheFailureSurviveIntoTheErrorAnswer) {
  Client client(server_->port());
  auto answer = client.Ask(Get("/header-then-fail"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->Header("X-Custom"), "kept");
}

TEST_F(ServerTest, StartedAnswerIsLeftAloneButTheFailureIsLogged) {
  Client client(server_->port());
  auto answer = client.Ask(Get("/started"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, "partial");
  const RequestLogEntry entry = WaitForEntry(1);
  EXPECT_EQ(entry.status, 400);
  EXPECT_EQ(entry.details, "failed after answering");
}

TEST_F(ServerTest, RequestLogEntryDescribesTheFailedRequest) {
  Client client(server_->port());
  auto answer =
      client.Ask(Get("/plain?q=%41%zz",
                     "Authorization: Bearer admin-token\r\nReferer: http://ref/\r\n"
                     "User-Agent: tester\r\nX-Forwarded-For: , 203.0.113.9, 10.0.0.1\r\n"));
  ASSERT_TRUE(answer);
  const RequestLogEntry entry = WaitForEntry(1);
  EXPECT_EQ(entry.message, "GET /plain?q=%41%zz");  // does not decode: kept as received
  EXPECT_EQ(entry.url, "/plain?q=%41%zz");
  EXPECT_EQ(entry.method, "GET");
  EXPECT_EQ(entry.status, 400);
  EXPECT_EQ(entry.error, "Something went wrong while processing your request.");
  EXPECT_EQ(entry.details, "secret internal text");
  EXPECT_EQ(entry.auth, "admin");
  EXPECT_EQ(entry.referer, "http://ref/");
  EXPECT_EQ(entry.user_agent, "tester");
  EXPECT_EQ(entry.user_ip, "203.0.113.9");
  EXPECT_EQ(entry.remote_ip, "127.0.0.1");
  EXPECT_TRUE(entry.exec_time_ms.has_value());

  ASSERT_TRUE(client.Ask(Get("/throw?a=%41", "Authorization: not-a-token\r\n")));
  const RequestLogEntry thrown = WaitForEntry(2);
  EXPECT_EQ(thrown.message, "GET /throw?a=A");
  EXPECT_EQ(thrown.auth, "guest");
  EXPECT_EQ(thrown.user_ip, "127.0.0.1");
  EXPECT_EQ(thrown.details.rfind("[PANIC RECOVER] boom ", 0), 0u) << thrown.details;

  // Successful requests add no entry.
  ASSERT_TRUE(client.Ask(Get("/ok")));
  ASSERT_TRUE(client.Ask(Get("/missing")));
  EXPECT_EQ(WaitForEntry(3).status, 404);
  EXPECT_EQ(EntryCount(), 3u);
}

TEST_F(ServerTest, FailedWriteOfTheErrorAnswerIsADebugLine) {
  {
    Client gone(server_->port());
    gone.Send(Get("/late-failure"));
    gone.ResetOnClose();
  }
  EXPECT_EQ(WaitForEntry(1).status, 400);  // logged all the same
  std::unique_lock lock(mu_);
  logged_.wait_for(lock, std::chrono::seconds(10), [&] { return !debug_lines_.empty(); });
  ASSERT_EQ(debug_lines_.size(), 1u);
  EXPECT_NE(debug_lines_[0].find("error answer"), std::string::npos) << debug_lines_[0];
}

TEST_F(ServerTest, WrongMethodsHeadAndOptions) {
  Client client(server_->port());
  auto post = client.Ask(RequestText("POST", "/ok", "Content-Length: 0\r\n"));
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->Header("Allow"), "OPTIONS, GET");
  EXPECT_EQ(post->body, ErrorBody(405, "Method Not Allowed."));

  auto head = client.Ask(RequestText("HEAD", "/ok"), /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 405);
  EXPECT_EQ(head->Header("Allow"), "OPTIONS, GET");
  EXPECT_EQ(head->body, "");

  const int runs_before = g_handler_runs;
  auto options = client.Ask(RequestText("OPTIONS", "/ok"));
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 204);
  EXPECT_EQ(options->Header("Allow"), "OPTIONS, GET");
  EXPECT_EQ(options->Header("Vary"), "Origin");
  EXPECT_EQ(options->Header("X-XSS-Protection"), "1; mode=block");
  EXPECT_EQ(options->Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(options->Header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_FALSE(options->HasHeader("Content-Length"));
  EXPECT_EQ(options->body, "");
  EXPECT_EQ(g_handler_runs, runs_before);

  // The connection is still in step after the bodyless answers.
  auto after = client.Ask(Get("/ok"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "hello");
}

TEST_F(ServerTest, HeadAnswerCarriesTheLengthButNoBody) {
  Client client(server_->port());
  auto head = client.Ask(RequestText("HEAD", "/any"), /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), "12");  // "body of HEAD"
  auto get = client.Ask(Get("/any"));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "body of GET");
}

TEST_F(ServerTest, CrossOriginAnswers) {
  Client client(server_->port());
  auto simple = client.Ask(Get("/ok", "Origin: https://app.example\r\n"));
  ASSERT_TRUE(simple);
  EXPECT_EQ(simple->Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(simple->body, "hello");

  auto preflight =
      client.Ask(RequestText("OPTIONS", "/ok",
                             "Origin: https://app.example\r\nAccess-Control-Request-Method: PUT\r\n"
                             "Access-Control-Request-Headers: X-One, X-Two\r\n"));
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(preflight->Header("Access-Control-Allow-Methods"), "GET,HEAD,PUT,PATCH,POST,DELETE");
  EXPECT_EQ(preflight->Header("Access-Control-Allow-Headers"), "X-One, X-Two");
  EXPECT_EQ(preflight->Header("Allow"), "OPTIONS, GET");
  EXPECT_EQ(preflight->HeaderValues("Vary"),
            (std::vector<std::string>{"Origin", "Access-Control-Request-Method",
                                      "Access-Control-Request-Headers"}));
  EXPECT_EQ(preflight->body, "");

  // A failure keeps the cross-origin answer.
  auto failed = client.Ask(Get("/plain", "Origin: https://app.example\r\n"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 400);
  EXPECT_EQ(failed->Header("Access-Control-Allow-Origin"), "*");
}

TEST_F(ServerTest, WwwHostIsRedirectedBeforeRouting) {
  Client client(server_->port());
  auto plain = client.Ask("GET /plain?x=%41 HTTP/1.1\r\nHost: www.example.com\r\n\r\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 307);
  EXPECT_EQ(plain->Header("Location"), "http://example.com/plain?x=%41");
  EXPECT_FALSE(plain->HasHeader("X-Frame-Options"));  // nothing after the redirect ran

  auto forwarded =
      client.Ask("GET /ok HTTP/1.1\r\nHost: www.example.com\r\nX-Forwarded-Ssl: on\r\n\r\n");
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->Header("Location"), "https://example.com/ok");

  auto absolute =
      client.Ask("GET http://www.example.com/ok?b=2 HTTP/1.1\r\nHost: www.example.com\r\n\r\n");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->Header("Location"), "http://example.com/ok?b=2");

  auto other = client.Ask("GET /ok HTTP/1.1\r\nHost: example.com\r\n\r\n");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  EXPECT_EQ(EntryCount(), 0u);
}

TEST_F(ServerTest, ApiPathLosesItsTrailingSlash) {
  Client client(server_->port());
  auto answer = client.Ask(Get("/api/items/?a=1"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "items at /api/items?a=1");
  auto other = client.Ask(Get("/ok/"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

TEST_F(ServerTest, RequestBodiesAreBufferedUpToTheLimit) {
  Client client(server_->port());
  auto small = client.Ask(RequestText("POST", "/echo", "Content-Length: 5\r\n") + "abcde");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "5 abcde");

  auto chunked = client.Ask(RequestText("POST", "/echo", "Transfer-Encoding: chunked\r\n") +
                            "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "5 abcde");

  const std::string big(kMaxBufferedBody + 1, 'x');
  auto large = client.Ask(
      RequestText("POST", "/echo", "Content-Length: " + std::to_string(big.size()) + "\r\n") + big);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->body, "0 too large");

  // The large body was read to its end: the connection is still in step.
  auto after = client.Ask(Get("/ok"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "hello");
}

TEST_F(ServerTest, MalformedRequestsGetAPlainAnswerAndTheConnectionCloses) {
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  const std::vector<Case> cases = {
      {"bad request line", "GARBAGE\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9\r\n\r\n", 400},
      // Refused without waiting for a header end that may never come.
      {"bad version, header still coming", "GET / HTTP/9.9\r\nHost: t\r\n", 400},
      {"bad request line, header still coming", "GARBAGE\r\n", 400},
      {"TLS ClientHello on the plain port",
       std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11), 400},
      {"header end with a bare CR", "GET /ok HTTP/1.1\r\nHost: t\r\n\r\r\n", 400},
      {"field line ending in a bare LF, header still coming",
       "GET /ok HTTP/1.1\r\nHost: t\nX-A: a\r\n", 400},
      {"control character in a field, header still coming",
       std::string("GET /ok HTTP/1.1\r\nX-A: a\x01b\r\n"), 400},
      {"bad escape in target", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"NUL in target", std::string("GET /a\0b HTTP/1.1\r\nHost: t\r\n\r\n", 30), 400},
      {"bad header line", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"two lengths", "POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       400},
      {"length and chunked",
       "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"folded header", "GET /ok HTTP/1.1\r\nHost: t\r\nX-A: a\r\n b\r\n\r\n", 400},
      {"no host", "GET /ok HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET /ok HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"host that is no authority", "GET /ok HTTP/1.1\r\nHost: evil.example/x?\r\n\r\n", 400},
      {"space before colon", "GET /ok HTTP/1.1\r\nHost: t\r\nX-A : a\r\n\r\n", 400},
      {"bad chunk", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      // Neither may grow the read buffer without end, nor make the parser throw mid-read.
      {"chunk line that never ends",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
           std::string(300 * 1024, 'e'),
       400},
      {"overlong trailer field",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " +
           std::string(70000, 't') + "\r\n\r\n",
       400},
      {"oversized headers", "GET / HTTP/1.1\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n",
       431},
      {"many headers",
       [] {
         std::string r = "GET / HTTP/1.1\r\n";
         for (int i = 0; i < 100000; ++i) r += "X-H" + std::to_string(i) + ": v\r\n";
         return r + "\r\n";
       }(),
       431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_->port());
    auto answer = client.Ask(c.bytes);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->Header("Connection"), "close");
    EXPECT_EQ(answer->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(client.ClosedByPeer());
  }
  EXPECT_EQ(EntryCount(), 0u);
  // The server still serves.
  Client client(server_->port());
  auto after = client.Ask(Get("/ok"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(ServerTest, HostileButWellFormedRequestsAreServed) {
  std::string many = "GET /ok HTTP/1.1\r\nHost: test\r\n";
  for (int i = 0; i < 1000; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  const std::vector<std::string> requests = {
      many + "\r\n",    Get("/ok?" + std::string(100 * 1024, 'q')),
      Get("//"),        Get("/%2e%2e/%2e%2e/etc/passwd"),
      Get("/path/%00"), Get("/" + std::string(64 * 1024, 'p')),
  };
  Client client(server_->port());
  for (const std::string& request : requests) {
    auto answer = client.Ask(request);
    ASSERT_TRUE(answer) << request.substr(0, 40);
    EXPECT_TRUE(answer->status == 200 || answer->status == 404) << answer->status;
  }
}

TEST_F(ServerTest, AbandonedRequestDropsTheConnectionWithoutAnswer) {
  Client client(server_->port());
  client.Send(Get("/abandon"));
  EXPECT_TRUE(client.ClosedByPeer());
  Client next(server_->port());
  auto answer = next.Ask(Get("/ok"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST_F(ServerTest, HttpOneZeroClosesUnlessAskedToKeepAlive) {
  Client once(server_->port());
  auto answer = once.Ask("GET /ok HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Header("Connection"), "close");
  EXPECT_TRUE(once.ClosedByPeer());

  Client kept(server_->port());
  auto first = kept.Ask("GET /ok HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Header("Connection"), "keep-alive");
  ASSERT_TRUE(kept.Ask("GET /ok HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));

  Client closing(server_->port());
  auto last = closing.Ask(Get("/ok", "Connection: close\r\n"));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Header("Connection"), "close");
  EXPECT_TRUE(closing.ClosedByPeer());

  // A chunked HTTP/1.0 request is served, but what follows it may be framed otherwise by a
  // peer that knows no Transfer-Encoding: the connection closes even when asked to stay.
  Client chunked(server_->port());
  auto served = chunked.Ask(
      "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "3 abc");
  EXPECT_EQ(served->Header("Connection"), "close");
  EXPECT_TRUE(chunked.ClosedByPeer());
}

TEST_F(ServerTest, OnlyHttpOneOneClientsAreToldToContinue) {
  // An HTTP/1.1 client waits for the interim answer before it sends the body.
  Client waiting(server_->port());
  auto go_on =
      waiting.Ask(RequestText("POST", "/echo", "Expect: 100-continue\r\nContent-Length: 3\r\n"));
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100);
  auto answer = waiting.Ask("abc");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "3 abc");

  // HTTP/1.0 has no interim answers: the first answer is the final one.
  Client old(server_->port());
  old.Send("POST /echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  auto final_answer = old.Ask("abc");
  ASSERT_TRUE(final_answer);
  EXPECT_EQ(final_answer->status, 200);
  EXPECT_EQ(final_answer->body, "3 abc");
}

TEST_F(ServerTest, FileRangesAreSentBetweenMemoryPieces) {
  Client client(server_->port());
  auto answer = client.Ask(Get("/file"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Header("Content-Length"), "12");
  EXPECT_EQ(answer->body, "<56789abcde>");
  ASSERT_TRUE(client.Ask(Get("/ok")));
}

TEST_F(ServerTest, ListenFailsOnAnAddressInUse) {
  Router router;
  Server other(router, {}, {});
  const Status status = other.Listen("127.0.0.1:" + std::to_string(server_->port()));
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().text().find("already in use"), std::string::npos)
      << status.error().text();
  EXPECT_FALSE(other.Listen("127.0.0.1"));  // no port
  for (const char* past_the_last : {"127.0.0.1:65536", "127.0.0.1:99999", "127.0.0.1:1000000"}) {
    const Status refused = other.Listen(past_the_last);
    ASSERT_FALSE(refused) << past_the_last;
    EXPECT_NE(refused.error().text().find("invalid port"), std::string::npos)
        << refused.error().text();
  }
  // An IPv6 address needs its brackets: "::1:8090" could as well be the address ::1:8090 itself.
  for (const char* unbracketed : {"::1:0", "::0"}) {
    const Status refused = other.Listen(unbracketed);
    ASSERT_FALSE(refused) << unbracketed;
    EXPECT_NE(refused.error().text().find("too many colons"), std::string::npos)
        << refused.error().text();
  }
}

TEST_F(ServerTest, StopClosesIdleConnectionsAndLetsRequestsInProgressFinish) {
  Client idle(server_->port());
  ASSERT_TRUE(idle.Ask(Get("/ok")));  // now idle on a kept-alive connection
  Client fresh(server_->port());      // connected, nothing sent yet
  Client busy(server_->port());
  g_slow_started = false;
  busy.Send(Get("/slow"));
  while (!g_slow_started) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  server_->Stop(std::chrono::seconds(5));
  auto answer = busy.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "slow done");
  EXPECT_EQ(answer->Header("Connection"), "close");
  EXPECT_TRUE(busy.ClosedByPeer());
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_TRUE(fresh.ClosedByPeer());
  serving_.join();
  EXPECT_TRUE(served_);
  Client late(server_->port());
  EXPECT_FALSE(late.connected());
  serving_ = std::thread([] {});  // TearDown's Stop returns at once; it joins this
}

TEST_F(ServerTest, StopWaitsNoLongerThanItsGrace) {
  Client busy(server_->port());
  g_slow_started = false;
  busy.Send(Get("/forever"));
  while (!g_slow_started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  server_->Stop(std::chrono::milliseconds(100));
  serving_.join();
  EXPECT_TRUE(served_);
  EXPECT_FALSE(g_forever_done);
  server_.reset();  // the request still in progress is cut off with the server
  EXPECT_TRUE(busy.ClosedByPeer());
  EXPECT_FALSE(g_forever_done);
  serving_ = std::thread([] {});
  server_ = std::make_unique<Server>(router_, FrontDoorOptions{}, ServerOptions{});
}

// A TLS server whose certificates are never ready: every handshake that names a host waits for
// one until the caller's test lets it go on.
class ServerTlsTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.header_timeout = std::chrono::seconds(120);  // no limit ends a wait in the test
    TlsOptions tls;
    tls.context = SSL_CTX_new(TLS_server_method());
    tls.prepare = [this](std::string, std::function<void(Status)> done) {
      std::lock_guard lock(mu_);
      pending_.push_back(std::move(done));
      logged_.notify_all();
    };
    Start(options, std::move(tls));
  }

  // Lets every handshake waiting for a certificate go on; how many there were.
  std::size_t ReleaseCertificates() {
    std::vector<std::function<void(Status)>> pending;
    {
      std::lock_guard lock(mu_);
      pending.swap(pending_);
    }
    for (auto& done : pending) done(Fail(Error::Plain("no certificate")));
    return pending.size();
  }

  std::vector<std::function<void(Status)>> pending_;  // guarded by mu_
};

TEST_F(ServerTlsTest, StopDoesNotWaitForTheCertificateOfAClosedConnection) {
  Client waiting(server_->port());
  waiting.Send(acme::testing::ClientHelloBytes({.server_name = "test"}));
  {
    std::unique_lock lock(mu_);
    logged_.wait_for(lock, std::chrono::seconds(10), [&] { return !pending_.empty(); });
    ASSERT_FALSE(pending_.empty());
  }
  // Should the stop wait for the certificate, the certificate comes after a while, before the
  // stop's grace has passed, and lets it end.
  std::atomic<bool> stopped{false};
  std::size_t released_before_stop = 0;
  std::thread release([&] {
    for (int i = 0; i < 200 && !stopped; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!stopped) released_before_stop = ReleaseCertificates();
  });
  server_->Stop(std::chrono::seconds(60));
  stopped = true;
  release.join();
  EXPECT_EQ(released_before_stop, 0u);
  EXPECT_TRUE(waiting.ClosedByPeer());
  ReleaseCertificates();  // the answer that comes after the stop finds nobody waiting
}

// A TLS server with a certificate for "test" and a header limit of two seconds.
class ServerTlsHeaderLimitTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.header_timeout = std::chrono::seconds(2);
    const acme::testing::PemPair pem = acme::testing::SelfSigned("test", 3600);
    auto cert = acme::ParseCertifiedKey(pem.key_pem, pem.cert_pem, "test",
                                        std::chrono::system_clock::now());
    ASSERT_TRUE(cert) << cert.error().FullText();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_cert_and_key(context, (*cert)->leaf, (*cert)->key.get(), nullptr, 1), 1);
    Start(options, TlsOptions{context, nullptr});
  }
};

// A blocking TLS client over a raw connection.
class TlsClient {
 public:
  explicit TlsClient(std::uint16_t port) : context_(SSL_CTX_new(TLS_client_method())) {
    // The library writes to the socket itself and cannot ask for no SIGPIPE: a write to a
    // connection the server closed must fail, not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    fd_ = ConnectToLoopback(port, connected_);
    SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "test");
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    ::close(fd_);
  }

  bool connected() const { return connected_; }
  bool Handshake() {
    return Retried([&] { return SSL_connect(ssl_); }) == 1;
  }
  // Sends `request` in one record and returns what comes back until the server closes.
  std::string Ask(const std::string& request) {
    if (Retried([&] {
          return SSL_write(ssl_, request.data(), static_cast<int>(request.size()));
        }) <= 0) {
      return "";
    }
    return ReadUntilClosed();
  }
  std::string ReadUntilClosed() {
    std::string got;
    char chunk[4096];
    int n;
    while ((n = Retried([&] { return SSL_read(ssl_, chunk, sizeof chunk); })) > 0) {
      got.append(chunk, n);
    }
    closed_with_notify_ = SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
    return got;
  }
  // Whether the server's last answer ended with a close_notify rather than a bare TCP close.
  bool ClosedWithNotify() const { return closed_with_notify_; }

 private:
  // A blocking receive with a timeout ends with EINTR when the kernel interrupts this thread
  // (see Client::Receive); the operation is then tried again.
  template <class Operation>
  int Retried(Operation operation) {
    int r;
    do {
      r = operation();
    } while (r <= 0 && SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ && errno == EINTR);
    return r;
  }

  SSL_CTX* context_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
  bool closed_with_notify_ = false;
};

TEST_F(ServerTlsHeaderLimitTest, TheHandshakeCountsAgainstTheFirstHeaderLimit) {
  TlsClient prompt(server_->port());
  ASSERT_TRUE(prompt.Handshake());
  EXPECT_NE(prompt.Ask(Get("/ok", "Connection: close\r\n")).find("hello"), std::string::npos);

  // Half the limit for the handshake, then the whole request in one piece after the limit: the
  // limit ran out while the connection waited for it.
  TlsClient slow(server_->port());
  ASSERT_TRUE(slow.connected());
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(slow.Handshake());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(slow.Ask(Get("/ok", "Connection: close\r\n")), "");
}

// A refused request ends the TLS session properly, and the rest of the caller's input, which the
// server reads and drops, does not destroy the answer.
TEST_F(ServerTlsHeaderLimitTest, ARefusedRequestEndsWithACloseNotify) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"folded header", "GET /ok HTTP/1.1\r\nHost: t\r\nX-A: a\r\n b\r\n\r\n", "HTTP/1.1 400 "},
      {"bad request line, more input behind it", "GARBAGE\r\n" + std::string(200000, 'x'),
       "HTTP/1.1 400 "},
      {"overlong field", "GET /ok HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsClient client(server_->port());
    ASSERT_TRUE(client.Handshake());
    const std::string answer = client.Ask(c.bytes);
    EXPECT_EQ(answer.substr(0, c.status_line.size()), c.status_line);
    EXPECT_TRUE(client.ClosedWithNotify());
  }
  // An answer that was not refused ends the same way.
  TlsClient client(server_->port());
  ASSERT_TRUE(client.Handshake());
  EXPECT_NE(client.Ask(Get("/ok", "Connection: close\r\n")).find("hello"), std::string::npos);
  EXPECT_TRUE(client.ClosedWithNotify());
}

TEST_F(ServerTlsHeaderLimitTest, AStopClosesAnIdleConnectionWithACloseNotify) {
  TlsClient idle(server_->port());
  ASSERT_TRUE(idle.Handshake());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // waiting for its first request
  server_->Stop(std::chrono::seconds(5));
  EXPECT_EQ(idle.ReadUntilClosed(), "");
  EXPECT_TRUE(idle.ClosedWithNotify());
}

// Standard error goes to a file and the log's writer thread is on, as in a serving process.
class ServerLogTest : public ServerTest {
 protected:
  static void SetUpTestSuite() {
    stderr_ = new log::StderrFile("server-log-test");
    ASSERT_TRUE(stderr_->ok());
    log::UseWriterThread();
  }
  static void TearDownTestSuite() {
    log::Flush();
    delete stderr_;
    stderr_ = nullptr;
  }
  static std::string Written() { return stderr_->Written(); }
  static log::StderrFile* stderr_;
};
log::StderrFile* ServerLogTest::stderr_ = nullptr;

// Many connections' requests answered in rounds on two threads, later requests printing between
// the answers of earlier ones: each answer arrives after both of its request's lines are in the
// log.
TEST_F(ServerLogTest, ARequestsLinesAreWrittenBeforeItsAnswerArrives) {
  constexpr int kClients = 24;
  constexpr int kRequests = 15;
  std::vector<std::thread> clients;
  std::atomic<int> missing{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Client client(server_->port());
      for (int i = 0; i < kRequests; ++i) {
        const std::string id = std::to_string(c) + "-" + std::to_string(i);
        auto answer = client.Ask(Get("/logged/" + id));
        if (!answer || answer->body != id) {
          ++missing;
          return;
        }
        const std::string text = Written();
        if (text.find("before the round " + id + " end\n") == std::string::npos ||
            text.find("in the round " + id + " end\n") == std::string::npos) {
          ++missing;
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(missing.load(), 0);
}

class ServerTimeoutTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.header_timeout = std::chrono::seconds(1);
    options.idle_timeout = std::chrono::seconds(1);
    options.request_timeout = std::chrono::seconds(2);
    Start(options);
  }
};

TEST_F(ServerTimeoutTest, SlowHeaderSlowBodyAndIdleConnectionsAreClosed) {
  Client slow(server_->port());
  slow.Send("GET /ok HTTP/1.1\r\nHost:");
  EXPECT_TRUE(slow.ClosedByPeer());

  Client idle(server_->port());
  ASSERT_TRUE(idle.Ask(Get("/ok")));
  EXPECT_TRUE(idle.ClosedByPeer());

  Client slow_body(server_->port());
  slow_body.Send(RequestText("POST", "/echo", "Content-Length: 10\r\n") + "abc");
  EXPECT_TRUE(slow_body.ClosedByPeer());
  EXPECT_EQ(EntryCount(), 0u);
}

// An empty line after a request begins no new one: the connection stays idle under the idle
// limit, not the header limit, whether the line came with the request or after its answer.
class ServerShortHeaderLimitTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.header_timeout = std::chrono::seconds(1);
    options.idle_timeout = std::chrono::seconds(60);
    Start(options);
  }
};

TEST_F(ServerShortHeaderLimitTest, EmptyLinesAfterARequestLeaveTheConnectionIdle) {
  Client with_request(server_->port());
  auto first = with_request.Ask(Get("/ok") + "\r\n");
  ASSERT_TRUE(first);
  Client after_answer(server_->port());
  ASSERT_TRUE(after_answer.Ask(Get("/ok")));
  after_answer.Send("\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // past the header limit
  for (Client* client : {&with_request, &after_answer}) {
    auto next = client->Ask(Get("/ok"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
  }
}

}  // namespace
}  // namespace platform::http
