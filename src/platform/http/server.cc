#include "platform/http/server.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>

#include "platform/acme/client_hello.h"
#include "platform/base/background_thread.h"
#include "platform/base/round.h"
#include "platform/base/usable_cores.h"
#include "platform/http/front_door.h"
#include "platform/http/percent_encoding.h"
#include "platform/http/recovery.h"
#include "platform/http/request_head.h"
#include "platform/log/logger.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// How long the watchdog sleeps when no limit applies (while a handler runs or an answer is
// written): it only wakes to look again.
constexpr auto kNoLimit = std::chrono::hours(24);
// The read size while a request's header is incomplete and per body chunk.
constexpr std::size_t kReadChunk = 16 * 1024;
// The most of a body's framing (a chunk's size line and extensions, the trailer) held at once.
constexpr std::size_t kMaxBodyFraming = 64 * 1024;
// The read size for the first bytes of a request, and the read buffer an idle connection
// keeps: small enough to be one of the allocator's cached sizes.
constexpr std::size_t kFirstRead = 1000;
// The most connections the accept loop takes in one go before the thread's other work runs.
constexpr std::size_t kAcceptBurst = 128;
// A failing accept is tried again after this pause; the console hears of a run of failures at
// most once per report interval.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);
constexpr auto kAcceptReportInterval = std::chrono::seconds(10);
// After refusing a malformed request: how long and how much of the caller's remaining input is
// read and dropped before the connection closes.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kMaxLingerBytes = 4 << 20;
// How long a closing TLS connection waits for the peer's close_notify.
constexpr auto kTlsShutdownTime = std::chrono::seconds(1);

// Closes a listening socket so that the port is free at once. The event loop's pending accept
// holds the socket open past close() (on io_uring until the ring is torn down, after the
// process has exited), and all that while the kernel would take new callers into its queue
// only to reset them, and a new process could not bind the port. Shutting it down first ends
// the listening state there and then, whoever still holds the socket.
void CloseListener(tcp::acceptor& acceptor) {
  if (acceptor.is_open()) ::shutdown(acceptor.native_handle(), SHUT_RDWR);
  error_code ignored;
  acceptor.close(ignored);
}

// The pause before looking again at a ClientHello that has not fully arrived.
constexpr auto kHelloPause = std::chrono::milliseconds(5);
// The longest pause between two looks at a hello that stopped coming, and the first look's size
// (a whole hello, for nearly every client).
constexpr auto kMaxHelloPause = std::chrono::milliseconds(250);
constexpr std::size_t kFirstHelloPeek = 4 * 1024;

// One accepted connection. Everything in it is touched only on its I/O thread (the one thread
// that runs the io_context its socket belongs to).
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), watchdog(socket.get_executor()) {}

  // Moves the watchdog's deadline; an earlier one takes effect at once. A later one needs no
  // wake-up: the watchdog finds it when its timer runs out and waits again.
  void SetDeadline(Clock::time_point t) {
    deadline = t;
    if (t < armed) watchdog.cancel();
  }
  void ClearDeadline() { SetDeadline(Clock::time_point::max()); }

  void Close() {
    if (closed) return;
    closed = true;
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    watchdog.cancel();
    if (certificate_wait != nullptr) certificate_wait->cancel();
  }

  tcp::socket socket;
  // On a TLS connection, the stream over `socket` once its handshake has succeeded.
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
  asio::steady_timer watchdog;
  // While the handshake waits for its certificate: the timer of that wait, which a closing
  // connection (a stop) ends at once instead of at the header limit.
  asio::steady_timer* certificate_wait = nullptr;
  Clock::time_point deadline = Clock::time_point::max();
  // When the watchdog's timer runs out (min: not waiting yet; it reads `deadline` first).
  Clock::time_point armed = Clock::time_point::min();
  // The header of the answer being written; it keeps its room for the next answer.
  std::string head_text;
  bool idle = true;       // no byte of the next request has arrived yet
  bool stopping = false;  // the server stops: no further request on this connection
  bool closed = false;
};

// Closes the connection once its deadline has passed. Runs beside the connection's coroutine.
// The timer never runs further ahead than `recheck` (the header limit): a deadline set later
// from a later moment then never falls before it, so serving a request moves no timer at all
// (each move is a cancelled wait, a wake-up of this coroutine and a timer system call); the
// timer fires every `recheck` instead and looks at the deadline of the moment.
Task<void> Watch(std::shared_ptr<Connection> c, Clock::duration recheck) {
  while (!c->closed) {
    const Clock::time_point now = Clock::now();
    if (c->deadline <= now) {
      c->Close();
      break;
    }
    c->armed = std::min(c->deadline, now + recheck);
    c->watchdog.expires_at(c->armed);
    co_await c->watchdog.async_wait(kAwait);
    c->armed = Clock::time_point::min();
  }
}

// Reads some bytes of the request stream: decrypted ones on a TLS connection. Not a coroutine
// of its own: the read starts when the caller awaits what it returns, and every request would
// otherwise pay for one more frame.
Task<std::tuple<error_code, std::size_t>> ReadSome(Connection& c, asio::mutable_buffer buffer) {
  if (c.tls) return c.tls->async_read_some(buffer, kAwait);
  return c.socket.async_read_some(buffer, kAwait);
}

// Writes all of `buffers` to the connection, through TLS where it has it; as ReadSome, the
// write starts when the caller awaits it, with its own copy of the buffer list.
template <class Buffers>
Task<std::tuple<error_code, std::size_t>> WriteAll(Connection& c, const Buffers& buffers) {
  if (c.tls) return asio::async_write(*c.tls, buffers, kAwait);
  return asio::async_write(c.socket, buffers, kAwait);
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

// The Date field's text; it changes once a second, so each I/O thread keeps the last one.
const std::string& HttpDate() {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char made[64];
    const std::size_t n = std::strftime(made, sizeof made, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(made, n);
    second = now;
  }
  return text;
}

std::string ReasonPhrase(int status) {
  const bhttp::status known = bhttp::int_to_status(static_cast<unsigned>(status));
  if (known == bhttp::status::unknown) return "Status " + std::to_string(status);
  return std::string(bhttp::obsolete_reason(known));
}

// Without an early exit the loop is vectorised: the texts are short and almost never hold one.
// (find_first_of would search its two characters once for every character of the text.)
bool HasLineBreak(std::string_view text) {
  bool found = false;
  for (const char c : text) found |= (c == '\r') | (c == '\n');
  return found;
}

// The server's own answer to a request it could not read; the connection closes after it.
std::string PlainAnswer(int status) {
  const std::string body = std::to_string(status) + " " + ReasonPhrase(status);
  return "HTTP/1.1 " + body +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool IsParseError(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

std::string_view BufferText(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// Streams one run of a file with sendfile, waiting for the socket whenever it is full.
Task<error_code> SendFile(tcp::socket& socket, const FileRange& range) {
  error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) co_return ec;
  off_t offset = static_cast<off_t>(range.offset);
  std::uint64_t left = range.length;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30));
    const ssize_t sent = ::sendfile(socket.native_handle(), range.file->fd(), &offset, want);
    if (sent > 0) {
      left -= static_cast<std::uint64_t>(sent);
      continue;
    }
    if (sent == 0) co_return asio::error::eof;  // the file is shorter than the range said
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return error_code(errno, boost::system::system_category());
    }
    auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_write, kAwait);
    if (wait_ec) co_return wait_ec;
  }
  co_return error_code{};
}

// Streams one run of a file through TLS: the kernel cannot encrypt, so it is read in chunks.
Task<error_code> SendFileTls(Connection& c, const FileRange& range) {
  std::vector<char> chunk(kReadChunk * 4);
  off_t offset = static_cast<off_t>(range.offset);
  std::uint64_t left = range.length;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    const ssize_t got = ::pread(range.file->fd(), chunk.data(), want, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) co_return error_code(errno, boost::system::system_category());
    if (got == 0) co_return asio::error::eof;  // the file is shorter than the range said
    auto [ec, n] = co_await WriteAll(c, asio::buffer(chunk.data(), static_cast<std::size_t>(got)));
    if (ec) co_return ec;
    offset += got;
    left -= static_cast<std::uint64_t>(got);
  }
  co_return error_code{};
}

// Writes `response` as one HTTP/1.1 answer: the header and the in-memory pieces in gather
// writes, file runs with sendfile (read and written on TLS). The framing is always
// Content-Length. The header is made in the connection's own buffer, which keeps its room from
// one answer to the next.
Task<error_code> WriteAnswer(Connection& c, Response& response, bool head, bool keep_alive,
                             unsigned version) {
  const int status = response.status;
  const bool bodyless_status = (status >= 100 && status < 200) || status == 204 || status == 304;
  const bool send_body = !head && !bodyless_status && !response.no_body;
  Headers& headers = response.headers;
  headers.Remove("Transfer-Encoding");
  if (bodyless_status) {
    headers.Remove("Content-Length");
  } else if (send_body) {
    headers.Set("Content-Length", std::to_string(response.BodySize()));
  } else if (!headers.Has("Content-Length")) {
    headers.Set("Content-Length", head ? std::to_string(response.BodySize()) : "0");
  }
  // Written straight into the header, after the answer's own fields.
  const bool add_date = !headers.Has("Date");
  if (!keep_alive) {
    headers.Set("Connection", "close");
  } else if (version < 11) {
    headers.Set("Connection", "keep-alive");
  }

  std::string& head_text = c.head_text;
  head_text.clear();
  head_text += "HTTP/1.1 ";
  head_text += std::to_string(status);
  head_text += ' ';
  head_text += ReasonPhrase(status);
  head_text += "\r\n";
  for (const auto& [name, value] : headers.All()) {
    // A field that would break the header apart is dropped rather than sent.
    if (name.empty() || HasLineBreak(name) || HasLineBreak(value)) continue;
    head_text += name;
    head_text += ": ";
    head_text += value;
    head_text += "\r\n";
  }
  if (add_date) {
    head_text += "Date: ";
    head_text += HttpDate();
    head_text += "\r\n";
  }
  head_text += "\r\n";

  // The usual answer is the header and one text: two buffers in a fixed array. The write keeps
  // its own copy of the buffer list, and an array's copy, unlike a vector's, allocates nothing.
  if (!send_body ||
      (response.body.size() == 1 && std::holds_alternative<std::string>(response.body[0]))) {
    const std::string* text = send_body ? &std::get<std::string>(response.body[0]) : nullptr;
    const std::array<asio::const_buffer, 2> both{
        asio::buffer(head_text), text != nullptr ? asio::buffer(*text) : asio::const_buffer()};
    auto [ec, n] = co_await WriteAll(c, both);
    co_return ec;
  }

  std::vector<asio::const_buffer> gather{asio::buffer(head_text)};
  for (const BodyPiece& piece : response.body) {
    if (const auto* text = std::get_if<std::string>(&piece)) {
      if (!text->empty()) gather.push_back(asio::buffer(*text));
      continue;
    }
    auto [ec, n] = co_await WriteAll(c, gather);
    if (ec) co_return ec;
    gather.clear();
    const FileRange& range = std::get<FileRange>(piece);
    if (error_code file_ec =
            c.tls ? co_await SendFileTls(c, range) : co_await SendFile(c.socket, range)) {
      co_return file_ec;
    }
  }
  if (!gather.empty()) {
    auto [ec, n] = co_await WriteAll(c, gather);
    if (ec) co_return ec;
  }
  co_return error_code{};
}

// An accepted connection's descriptor on its way to its I/O thread: closed if it never gets
// there (the server stopped first).
class DescriptorInTransit {
 public:
  explicit DescriptorInTransit(int fd) : fd_(fd) {}
  DescriptorInTransit(DescriptorInTransit&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DescriptorInTransit& operator=(DescriptorInTransit&&) = delete;
  ~DescriptorInTransit() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // The descriptor is someone else's to close now.
  void Forget() { fd_ = -1; }

 private:
  int fd_;
};

// Parses a request straight into a Request: the request line and each header field copied once,
// the body kept up to kMaxBufferedBody bytes (past that it is read and dropped, and the request
// marked as too large). A beast message would first copy every field into a store of its own.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& request) : request_(request) {}

  unsigned version() const { return version_; }
  std::size_t host_fields() const { return host_fields_; }
  bool has_transfer_encoding() const { return has_transfer_encoding_; }

 private:
  static std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, error_code&) override {
    request_.method = View(method);
    request_.target = View(target);
    version_ = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field name, beast::string_view name_text, beast::string_view value,
                     error_code&) override {
    // A chunked body's trailer comes after the header; its fields are not the request's.
    if (is_header_done()) return;
    if (name == bhttp::field::host) ++host_fields_;
    if (name == bhttp::field::transfer_encoding) has_transfer_encoding_ = true;
    request_.headers.Add(View(name_text), std::string(View(value)));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    Keep(View(body));
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    Keep(View(body));
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  void Keep(std::string_view piece) {
    if (request_.body_too_large) return;
    if (request_.body.size() + piece.size() > kMaxBufferedBody) {
      // Too large to keep: the rest is read and dropped so the connection stays usable.
      request_.body_too_large = true;
      std::string().swap(request_.body);
      return;
    }
    request_.body.append(piece);
  }

  Request& request_;
  unsigned version_ = 11;
  std::size_t host_fields_ = 0;
  bool has_transfer_encoding_ = false;
};

// Whether the parser refuses the request line `line` (through its CRLF) taken alone, with an
// empty header: a request that can never be served is refused before the rest of its header.
// A line beyond the header limit is left to the size rule (431).
bool RequestLineRefused(std::string_view line, std::uint32_t header_limit) {
  std::string alone(line);
  alone += "\r\n";
  Request scratch;
  RequestParser parser(scratch);
  parser.header_limit(header_limit);
  error_code ec;
  parser.put(asio::buffer(alone), ec);
  return ec != bhttp::error::header_limit && IsParseError(ec);
}

}  // namespace

struct Server::Impl {
  Impl(const Router& router, FrontDoorOptions front_door_options, ServerOptions server_options)
      : front_door(router, std::move(front_door_options)),
        options(server_options),
        // One I/O thread per core the process may use, never more threads than cores.
        contexts(MakeContexts(options.threads == 0 ? UsableCores() : options.threads)),
        ioc(*contexts.front()),
        acceptor(ioc) {}

  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(unsigned count) {
    std::vector<std::unique_ptr<asio::io_context>> made;
    for (unsigned i = 0; i < std::max(1u, count); ++i) {
      made.push_back(std::make_unique<asio::io_context>(1));
    }
    return made;
  }
  void StopContexts() {
    for (auto& context : contexts) context->stop();
  }

  Task<void> Accept();
  // The I/O thread's context that the next accepted connection goes to.
  asio::io_context& NextContext();
  // Hands an accepted connection to the I/O thread of the context its socket belongs to.
  void Admit(tcp::socket socket);
  // Starts serving a connection; on its own I/O thread.
  void Start(tcp::socket socket);
  Task<void> RunConnection(std::shared_ptr<Connection> c);
  // Makes sure of a certificate for the name in the ClientHello, then runs the TLS handshake;
  // false when the connection must close. The handshake counts against the first header limit.
  Task<bool> StartTls(Connection& c, Clock::time_point start);
  // Reads one request into `request`; returns false when the connection must close (a plain
  // answer has then been written where one is due).
  // The header must be complete by `start` plus the header limit, the body by `start` plus the
  // request limit.
  Task<bool> ReadRequest(Connection& c, beast::flat_buffer& buffer, const std::string& peer,
                         Clock::time_point start, Request& request, bool& keep_alive,
                         unsigned& version);
  void Forget(const std::shared_ptr<Connection>& c);

  FrontDoor front_door;
  ServerOptions options;
  // One io_context per I/O thread, each run by that thread alone: a connection stays on the
  // thread that it was handed to, so nothing of it needs a strand or a lock.
  // Destroyed first to last, after the acceptor: the first holds the accept loop, whose socket
  // in waiting belongs to one of the others.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  // The first I/O thread's; the accept loop and Stop's closing of the listener meet on it.
  asio::io_context& ioc;
  std::size_t next_context = 0;  // where the next accepted connection goes (accept loop only)
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  tcp protocol = tcp::v4();  // the listening address's, which its connections share
  // Set by UseTls before serving: every connection then speaks TLS.
  std::unique_ptr<asio::ssl::context> tls_context;
  std::function<void(std::string, std::function<void(Status)>)> prepare_certificate;

  std::mutex mu;
  std::condition_variable drained;
  std::set<std::shared_ptr<Connection>> connections;  // guarded by mu
  bool stopping = false;                              // guarded by mu
};

Task<void> Server::Impl::Accept() {
  // Once woken, the loop takes every connection that waits, not one per turn of the event
  // loop: the first I/O thread also answers requests, and a burst of new connections (a
  // client opening its pool) would otherwise wait behind a whole round of answers for each
  // one taken, their first requests already sent.
  error_code ignored;
  acceptor.non_blocking(true, ignored);
  // Out of descriptors, callers wait in the listen queue without an answer: the operator must
  // see why on the console, and see it once per interval, not once per retry.
  std::uint64_t failures = 0;  // since the last report
  bool reported = false;       // a failure was reported and no accept has succeeded since
  Clock::time_point last_report = Clock::now() - kAcceptReportInterval;
  for (;;) {
    tcp::socket socket(NextContext());
    auto [ec] = co_await acceptor.async_accept(socket, kAwait);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors or a connection reset before it was taken: try again shortly.
      ++failures;
      const Clock::time_point now = Clock::now();
      if (now - last_report >= kAcceptReportInterval) {
        log::Print("http: cannot accept a connection: " + ec.message() + " (" +
                   std::to_string(failures) + (failures == 1 ? " time" : " times") +
                   "); trying again every " + std::to_string(kAcceptRetryPause.count()) + " ms");
        failures = 0;
        reported = true;
        last_report = now;
      }
      asio::steady_timer pause(ioc, kAcceptRetryPause);
      co_await pause.async_wait(kAwait);
      continue;
    }
    if (reported) {
      log::Print("http: accepting connections again");
      reported = false;
    }
    Admit(std::move(socket));
    for (std::size_t taken = 1; taken < kAcceptBurst && acceptor.is_open(); ++taken) {
      tcp::socket more(NextContext());
      acceptor.accept(more, ec);
      if (ec) break;  // none left (would block), or a failure the next async_accept meets
      Admit(std::move(more));
    }
  }
}

asio::io_context& Server::Impl::NextContext() {
  // The connections are dealt out to the I/O threads in turn.
  asio::io_context& home = *contexts[next_context];
  next_context = (next_context + 1) % contexts.size();
  return home;
}

void Server::Impl::Admit(tcp::socket socket) {
  // The descriptor goes to its I/O thread and is wrapped again there, so that Asio's state for
  // the socket, the connection and its coroutine's frame are made by the thread that uses them.
  // Made here, they would sit beside other threads' connections in the accepting thread's
  // memory, and every request would pull cache lines from core to core (four cores: 7-14 %
  // fewer hits).
  auto executor = socket.get_executor();
  error_code ec;
  DescriptorInTransit descriptor(socket.release(ec));
  if (ec) return;
  asio::post(executor, [this, executor, descriptor = std::move(descriptor)]() mutable {
    tcp::socket own(executor);
    error_code assigned;
    own.assign(protocol, descriptor.fd(), assigned);
    if (assigned) return;  // the descriptor is closed as it goes
    descriptor.Forget();
    Start(std::move(own));
  });
}

void Server::Impl::Start(tcp::socket socket) {
  auto c = std::make_shared<Connection>(std::move(socket));
  {
    std::lock_guard lock(mu);
    if (stopping) {
      c->Close();
      return;
    }
    connections.insert(c);
  }
  asio::co_spawn(c->socket.get_executor(), RunConnection(c), [this, c](std::exception_ptr failure) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        log::Print(std::string("http: connection ended by a failure: ") + e.what());
      } catch (...) {
        log::Print("http: connection ended by an unknown failure");
      }
    }
    c->Close();
    Forget(c);
  });
}

void Server::Impl::Forget(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu);
  connections.erase(c);
  if (connections.empty()) drained.notify_all();
}

Task<bool> Server::Impl::ReadRequest(Connection& c, beast::flat_buffer& buffer,
                                     const std::string& peer, Clock::time_point start,
                                     Request& request, bool& keep_alive, unsigned& version) {
  c.SetDeadline(start + options.header_timeout);
  RequestParser parser(request);
  parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
  parser.body_limit(boost::none);  // bodies of any size are read; only kMaxBufferedBody is kept

  auto refuse = [&](int status) -> Task<bool> {
    const std::string answer = PlainAnswer(status);
    auto [write_ec, written] = co_await WriteAll(c, asio::buffer(answer));
    if (write_ec) co_return false;
    if (c.tls) {
      // The close_notify follows the answer without waiting for the peer's: TLS refuses records
      // that come after it, and what the peer still sends is dropped unread below. Taking the
      // peer's as received makes the shutdown send ours and finish.
      SSL_set_shutdown(c.tls->native_handle(), SSL_RECEIVED_SHUTDOWN);
      c.SetDeadline(Clock::now() + kTlsShutdownTime);
      auto [shutdown_ec] = co_await c.tls->async_shutdown(kAwait);
      if (shutdown_ec) {
        c.Close();
        co_return false;
      }
    }
    // Closing with unread input would reset the connection and could destroy the answer before
    // the caller reads it: end the sending side, then read and drop what still comes, briefly.
    error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_send, ignored);
    c.SetDeadline(Clock::now() + kLingerTime);
    std::vector<char> sink(kReadChunk);
    for (std::size_t drained = 0; drained < kMaxLingerBytes;) {
      auto [read_ec, read] = co_await c.socket.async_read_some(asio::buffer(sink), kAwait);
      if (read_ec) break;
      drained += read;
    }
    c.Close();  // a TLS connection's close_notify is sent: nothing more goes through it
    co_return false;
  };

  // The header is gathered whole before it is parsed, so that a folded header line (which the
  // parser would silently join) can be refused: one way to smuggle a second meaning past a proxy.
  std::size_t scanned = 0;
  bool before_request_line = true;
  // While the header is incomplete: how much of it was looked at, how far the end of its request
  // line was searched for, and whether that line was parsed alone.
  std::size_t header_checked = 0;
  std::size_t line_searched = 0;
  bool line_parsed = false;
  for (;;) {
    // Empty lines before a request line are dropped: a client may end a body with an extra CRLF
    // that it does not count, and the request after it is still a request.
    if (before_request_line) {
      buffer.consume(LeadingEmptyLines(BufferText(buffer)));
      const std::string_view rest = BufferText(buffer);
      before_request_line = rest.empty() || rest == "\r";
    }
    const std::string_view data = BufferText(buffer);
    const std::size_t end = HeaderEnd(data, scanned);
    if (end != std::string_view::npos) {
      if (HasFoldedLine(data.substr(0, end))) co_return co_await refuse(400);
      if (HasOverlongField(data.substr(0, end))) co_return co_await refuse(431);
      break;
    }
    if (!before_request_line) {
      if (HeaderBytesRefused(data, header_checked)) co_return co_await refuse(400);
      if (!line_parsed) {
        // A CRLF: a bare LF was refused above. The search resumes where the last one ended.
        const std::size_t line_end = data.find('\n', line_searched);
        line_searched = data.size();
        if (line_end != std::string_view::npos) {
          line_parsed = true;
          const auto max_header = static_cast<std::uint32_t>(options.max_header_bytes);
          if (RequestLineRefused(data.substr(0, line_end + 1), max_header)) {
            co_return co_await refuse(400);
          }
        }
      }
    }
    if (data.size() > options.max_header_bytes) co_return co_await refuse(431);
    scanned = data.size();
    auto [read_ec, read] = co_await ReadSome(c, buffer.prepare(kReadChunk));
    if (read_ec) co_return false;
    buffer.commit(read);
  }

  // The whole header is in the buffer by now: it is parsed there, without reading the stream.
  error_code ec;
  buffer.consume(parser.put(buffer.data(), ec));
  if (!ec && !parser.is_header_done()) ec = bhttp::error::partial_message;
  if (ec == bhttp::error::header_limit) co_return co_await refuse(431);
  if (IsParseError(ec)) co_return co_await refuse(400);
  if (ec) co_return false;

  Result<Target> target = ParseTarget(request.target);
  if (!target) co_return co_await refuse(400);
  request.raw_path = std::move(target->raw_path);
  request.path = std::move(target->path);
  request.raw_query = std::move(target->raw_query);
  // Exactly one Host in HTTP/1.1, at most one in HTTP/1.0: the answer and the "www." redirect
  // depend on it.
  const std::size_t hosts = parser.host_fields();
  if (hosts > 1 || (hosts == 0 && parser.version() >= 11)) co_return co_await refuse(400);
  if (hosts == 1 && !IsHostFieldValue(request.headers.Get("Host"))) co_return co_await refuse(400);
  // A request body's length is known only from Content-Length or a final chunked coding; with
  // any other Transfer-Encoding the body and the next request cannot be told apart.
  if (parser.has_transfer_encoding() && !parser.chunked()) co_return co_await refuse(400);
  request.remote_addr = peer;
  request.tls = c.tls != nullptr;
  keep_alive = parser.keep_alive();
  version = parser.version();
  // An HTTP/1.0 sender, or a proxy on its way, may not know Transfer-Encoding and may frame the
  // bytes after this request differently: the request is served, then the connection closes.
  if (version < 11 && parser.has_transfer_encoding()) keep_alive = false;

  if (parser.is_done()) co_return true;
  c.SetDeadline(start + options.request_timeout);
  // An HTTP/1.0 client knows no interim answers: it would take the 100 for the final one.
  if (version >= 11 && EqualsIgnoreCase(request.headers.Get("Expect"), "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [write_ec, written] = co_await WriteAll(c, asio::buffer(kContinue));
    if (write_ec) co_return false;
  }
  // While the body is read, the buffer holds only its framing: a chunk's size line or the
  // trailer. Bounded, a line that never ends is refused (buffer_overflow, a parse error) instead
  // of growing the buffer, and no trailer field reaches the length at which the parser's field
  // store throws from inside the read. The next header has its own limit.
  struct FramingLimit {
    beast::flat_buffer& buffer;
    explicit FramingLimit(beast::flat_buffer& b) : buffer(b) {
      buffer.max_size(std::max(buffer.size(), kMaxBodyFraming));
    }
    ~FramingLimit() { buffer.max_size(std::numeric_limits<std::size_t>::max()); }
  } framing_limit(buffer);
  // The parser keeps the body as it goes; a read ends with the whole request.
  while (!parser.is_done()) {
    error_code read_ec;
    if (c.tls) {
      std::tie(read_ec, std::ignore) = co_await bhttp::async_read(*c.tls, buffer, parser, kAwait);
    } else {
      std::tie(read_ec, std::ignore) = co_await bhttp::async_read(c.socket, buffer, parser, kAwait);
    }
    if (IsParseError(read_ec)) co_return co_await refuse(400);
    if (read_ec) co_return false;
  }
  co_return true;
}

Task<void> Server::Impl::RunConnection(std::shared_ptr<Connection> c) {
  asio::co_spawn(c->socket.get_executor(),
                 Watch(c, std::clamp<Clock::duration>(options.header_timeout,
                                                      std::chrono::seconds(1), kNoLimit)),
                 asio::detached);
  error_code ec;
  const tcp::endpoint remote = c->socket.remote_endpoint(ec);
  const std::string peer = ec ? std::string() : EndpointText(remote);
  beast::flat_buffer buffer;
  bool first = true;
  // The first request's limits count from the accept, later ones' from their first byte.
  Clock::time_point start = Clock::now();
  if (tls_context && !co_await StartTls(*c, start)) {
    c->Close();
    co_return;
  }
  while (!c->closed) {
    if (!first) start = Clock::now();  // a pipelined request starts now
    // Empty lines after a request (a body ended with a CRLF its sender did not count) begin no
    // request: the connection stays idle, under the idle limit, until a request line comes.
    if (!first) buffer.consume(LeadingEmptyLines(BufferText(buffer)));
    if (buffer.size() == 0) {
      // Idle until the first byte of the next request; Stop closes such a connection at once.
      c->idle = true;
      if (c->stopping) break;
      // The first request's header limit runs from the accept, through a TLS handshake.
      c->SetDeadline(first ? start + options.header_timeout : Clock::now() + options.idle_timeout);
      // An idle connection keeps at most a small read buffer, and most requests fit in it.
      if (buffer.capacity() > kFirstRead) buffer.shrink_to_fit();
      // A new connection holds no buffer until its first bytes come: it waits for them before
      // it reads. A kept-alive one reads at once into the small buffer it kept, which spares
      // the event loop re-arming the socket (a system call) for every request. TLS may hold
      // decrypted-to-be bytes of its own: its reads cannot wait on the socket.
      if (!c->tls && first) {
        auto [wait_ec] = co_await c->socket.async_wait(tcp::socket::wait_read, kAwait);
        if (wait_ec) break;
      }
      auto [read_ec, read] = co_await ReadSome(*c, buffer.prepare(kFirstRead));
      if (read_ec) break;
      buffer.commit(read);
      if (!first) {
        start = Clock::now();  // an idle wait does not count
        if (LeadingEmptyLines(BufferText(buffer)) == buffer.size()) continue;
      }
    }
    c->idle = false;
    first = false;

    Request request;
    bool keep_alive = false;
    unsigned version = 11;
    if (!co_await ReadRequest(*c, buffer, peer, start, request, keep_alive, version)) break;
    c->ClearDeadline();  // handlers and writing an answer have no time limit

    RequestContext ctx(std::move(request));
    bool error_answer = false;
    try {
      error_answer = co_await front_door.Handle(ctx);
    } catch (const AbandonRequest&) {
      break;  // dropped without an answer
    }
    if (c->stopping) keep_alive = false;
    const bool head = ctx.request().method == "HEAD";
    // The round's shared work (its lookups' read transaction, its log lines) is finished by the
    // round's end, which was posted before this continuation and writes every line this thread
    // had printed by then, this request's among them. Lines printed after it belong to later
    // requests, and go out with their own round's end: flushing them here would write once per
    // answer rather than once per round. A request outside any round writes its own.
    if (round::EndPending()) {
      co_await asio::post(c->socket.get_executor(), kAwait);
    } else {
      log::Flush();
    }
    if (error_code write_ec = co_await WriteAnswer(*c, ctx.response(), head, keep_alive, version)) {
      if (error_answer && front_door.options().log_debug) {
        front_door.options().log_debug("Failed to write the error answer: " + write_ec.message());
      }
      break;
    }
    if (!keep_alive) break;
  }
  if (c->tls && !c->closed) {
    // Tells the peer that nothing more comes (close_notify), waiting briefly for its own; a
    // stop does not wait for it (taken as received, the shutdown ends once ours is sent).
    if (c->stopping) SSL_set_shutdown(c->tls->native_handle(), SSL_RECEIVED_SHUTDOWN);
    c->SetDeadline(Clock::now() + kTlsShutdownTime);
    co_await c->tls->async_shutdown(kAwait);
  }
  c->Close();
}

Task<bool> Server::Impl::StartTls(Connection& c, Clock::time_point start) {
  c.SetDeadline(start + options.header_timeout);
  // The ClientHello is looked at without taking it from the socket, so that the certificate for
  // the name it asks for is ready (or known to be out of reach) before the handshake begins and
  // no I/O thread waits for the certificate authority.
  std::string name;
  if (prepare_certificate) {
    std::vector<char> peeked;  // grown as the hello proves longer, up to kMaxHelloBytes
    std::size_t seen = 0;
    auto pause_for = kHelloPause;
    for (;;) {
      auto [wait_ec] = co_await c.socket.async_wait(tcp::socket::wait_read, kAwait);
      if (wait_ec) co_return false;
      if (peeked.empty()) peeked.resize(kFirstHelloPeek);
      const ssize_t n =
          ::recv(c.socket.native_handle(), peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) co_return false;  // closed before saying hello
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        co_return false;
      }
      const std::size_t size = static_cast<std::size_t>(n);
      const acme::HelloPeek peek = acme::PeekServerName(std::string_view(peeked.data(), size));
      if (peek.state != acme::HelloPeek::State::kNeedMore) {
        name = peek.name;
        break;
      }
      if (size == peeked.size()) {
        if (size >= acme::kMaxHelloBytes) break;  // no such hello: the handshake will refuse it
        peeked.resize(std::min(2 * size, acme::kMaxHelloBytes));
        continue;  // more may be there already
      }
      if (size == seen) {
        // Nothing new since the last look. A peek sees the bytes still unread, never the end of
        // the stream: a client that closed (or reset) after part of a hello is seen by poll.
        pollfd hangup{c.socket.native_handle(), POLLRDHUP, 0};
        if (::poll(&hangup, 1, 0) != 0) co_return false;
        // The rest of the hello is still on its way; the socket stays readable all along, so
        // the looks are spaced out, further each time nothing came.
        asio::steady_timer pause(c.socket.get_executor(), pause_for);
        co_await pause.async_wait(kAwait);
        pause_for = std::min(pause_for * 2, kMaxHelloPause);
      } else {
        pause_for = kHelloPause;
      }
      seen = size;
    }
  }
  if (!name.empty()) {
    struct Waiting {
      explicit Waiting(const tcp::socket::executor_type& executor) : timer(executor) {}
      asio::steady_timer timer;
      bool done = false;
    };
    auto waiting = std::make_shared<Waiting>(c.socket.get_executor());
    waiting->timer.expires_at(c.deadline);
    auto executor = c.socket.get_executor();
    // The outcome comes from the certificate manager's thread, maybe after this one gave up.
    prepare_certificate(name, [waiting, executor](Status) {
      asio::post(executor, [waiting] {
        waiting->done = true;
        waiting->timer.cancel();
      });
    });
    c.certificate_wait = &waiting->timer;
    while (!waiting->done && !c.closed) {
      auto [timer_ec] = co_await waiting->timer.async_wait(kAwait);
      if (!timer_ec) break;  // the header limit passed
    }
    c.certificate_wait = nullptr;
    if (!waiting->done) co_return false;
    // Without a certificate the handshake itself refuses the name, with a TLS alert.
  }
  c.tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(c.socket, *tls_context);
  auto [ec] = co_await c.tls->async_handshake(asio::ssl::stream_base::server, kAwait);
  co_return !ec && !c.closed;
}

Server::Server(const Router& router, FrontDoorOptions front_door, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(front_door), options)) {}

Server::~Server() {
  impl_->StopContexts();
  CloseListener(impl_->acceptor);
}

bool IsPortNumberText(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint16_t> PortNumber(std::string_view text) {
  if (!IsPortNumberText(text) || text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : text) port = port * 10 + static_cast<unsigned>(c - '0');
  if (port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

Status Server::Listen(const std::string& address) {
  std::string host;
  std::string service;
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return Fail(Error::Plain("listen tcp " + address + ": address " + address +
                               ": missing port in address"));
    }
    host = address.substr(1, close - 1);
    service = address.substr(close + 2);
  } else {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
      return Fail(Error::Plain("listen tcp " + address + ": address " + address +
                               ": missing port in address"));
    }
    host = address.substr(0, colon);
    service = address.substr(colon + 1);
    // Without brackets a colon in the host is ambiguous: "::1:8090" is itself an IPv6 address.
    if (host.find(':') != std::string::npos) {
      return Fail(Error::Plain("listen tcp " + address + ": address " + address +
                               ": too many colons in address"));
    }
  }
  if (host.empty()) host = "0.0.0.0";
  // The resolver would take a number past the last port modulo 65536, and listen on another.
  if (IsPortNumberText(service) && !PortNumber(service)) {
    return Fail(Error::Plain("listen tcp " + address + ": address " + service + ": invalid port"));
  }

  error_code ec;
  tcp::resolver resolver(impl_->ioc);
  const auto endpoints = resolver.resolve(host, service, tcp::resolver::passive, ec);
  if (ec || endpoints.empty()) {
    return Fail(Error::Plain("listen tcp " + address + ": lookup " + host + ": " +
                             (ec ? ec.message() : "no such host")));
  }
  const tcp::endpoint endpoint = endpoints.begin()->endpoint();
  tcp::acceptor& acceptor = impl_->acceptor;
  auto failed = [&](std::string_view step) {
    error_code ignored;
    acceptor.close(ignored);
    return Fail(
        Error::Plain("listen tcp " + address + ": " + std::string(step) + ": " + ec.message()));
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return failed("socket");
  impl_->protocol = endpoint.protocol();
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return failed("setsockopt");
  acceptor.bind(endpoint, ec);
  if (ec) return failed("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen");
  impl_->port = acceptor.local_endpoint(ec).port();
  return {};
}

std::uint16_t Server::port() const { return impl_->port; }

void Server::UseTls(TlsOptions tls) {
  impl_->tls_context = std::make_unique<asio::ssl::context>(tls.context);
  impl_->prepare_certificate = std::move(tls.prepare);
}

Status Server::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return {};
  }
  if (!impl_->acceptor.is_open()) return Fail(Error::Plain("http: Serve before Listen"));
  // Requests log several lines each: while serving they are queued and written in batches.
  log::UseWriterThread();
  // The I/O threads run until Stop has finished, not merely until the last connection ends.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (auto& context : impl_->contexts) work.push_back(asio::make_work_guard(*context));
  asio::co_spawn(impl_->ioc, impl_->Accept(), [](std::exception_ptr failure) {
    if (failure) log::Print("http: the accept loop ended by a failure");
  });
  std::vector<std::thread> pool;
  // A third-party failure thrown from inside an I/O handler must not end the process: the
  // thread logs it and goes on running the loop (the connection it hit is closed by its
  // watchdog).
  auto run = [](asio::io_context& context) {
    // The round's end runs after the handlers that were ready with it, and writes the log lines
    // they queued in one go.
    round::Join([&context](std::function<void()> end) {
      asio::post(context, [end = std::move(end)] {
        end();
        log::Flush();
      });
    });
    struct LeaveRound {
      ~LeaveRound() {
        round::Leave();
        log::Flush();  // the lines of a round cut short by the stop
      }
    } leave;
    for (;;) {
      try {
        context.run();
        return;
      } catch (const std::exception& e) {
        log::Print(std::string("http: an I/O handler failed: ") + e.what());
      } catch (...) {
        log::Print("http: an I/O handler failed");
      }
    }
  };
  for (std::size_t i = 1; i < impl_->contexts.size(); ++i) {
    // The calling thread keeps its name: on the main thread it is the process's name.
    pool.emplace_back([&run, &context = *impl_->contexts[i]] {
      NameThisThread("http-io");
      run(context);
    });
  }
  run(impl_->ioc);
  for (std::thread& t : pool) t.join();
  // Stop's closing of the listener is posted to the first I/O thread, which may have stopped
  // before running it; the process must not end with the port still listening.
  CloseListener(impl_->acceptor);
  return {};
}

void Server::Stop(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    open.assign(impl_->connections.begin(), impl_->connections.end());
  }
  asio::post(impl_->ioc, [impl = impl_.get()] { CloseListener(impl->acceptor); });
  for (const std::shared_ptr<Connection>& c : open) {
    asio::post(c->socket.get_executor(), [c] {
      c->stopping = true;
      if (!c->idle) return;
      // An idle TLS connection's read is ended instead, so that it closes with a close_notify.
      if (c->tls) {
        error_code ignored;
        c->socket.cancel(ignored);
      } else {
        c->Close();
      }
    });
  }
  {
    std::unique_lock lock(impl_->mu);
    impl_->drained.wait_for(lock, grace, [&] { return impl_->connections.empty(); });
  }
  impl_->StopContexts();
}

}  // namespace platform::http
