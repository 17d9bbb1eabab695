// Sends arbitrary bytes to an in-process server over loopback, as one connection whose sending
// side ends after them, and reads until the server closes. Every answer must be a well-formed
// HTTP/1.1 status line, the connection must end once the bytes do, and the server must go on
// answering a plain request afterwards. The byte 0xFE followed by a count C and a byte X stands
// for X repeated C * 512 times, so that short inputs reach long lines and fields (the limits of
// the server and of the parser's field store lie far beyond libFuzzer's input sizes).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http/request_context.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace {

using namespace platform::http;
using platform::Status;
using platform::Task;

std::uint16_t Port() {
  static const std::uint16_t port = [] {
    auto* router = new Router();
    auto add = [&](std::string_view method, std::string_view pattern, Handler handler) {
      if (!router->Add(method, pattern, std::move(handler))) std::abort();
    };
    add("GET", "/ok", [](RequestContext& ctx) -> Task<Status> { co_return ctx.Text(200, "ok"); });
    add("*", "/echo", [](RequestContext& ctx) -> Task<Status> {
      co_return ctx.Text(200, std::to_string(ctx.request().body.size()));
    });
    add("GET", "/p/{name}", [](RequestContext& ctx) -> Task<Status> {
      co_return ctx.Text(200, std::string(ctx.PathValue("name")));
    });
    add("GET", "/api/{rest...}", [](RequestContext& ctx) -> Task<Status> {
      co_return ctx.Text(200, ctx.QueryValuesText());
    });
    FrontDoorOptions front_door;
    front_door.identify = [](std::string_view) { return AuthKind::kGuest; };
    ServerOptions options;
    options.threads = 2;
    // Bytes that stop short of a whole header end with the connection anyway; the limits only
    // bound a server that would not notice.
    options.header_timeout = std::chrono::seconds(5);
    options.request_timeout = std::chrono::seconds(5);
    options.idle_timeout = std::chrono::seconds(5);
    options.max_header_bytes = 256 * 1024;
    auto* server = new Server(*router, std::move(front_door), options);
    if (!server->Listen("127.0.0.1:0")) std::abort();
    std::thread([server] { (void)server->Serve(); }).detach();
    return server->port();
  }();
  return port;
}

// Connects from a different loopback source address each time: thousands of short connections a
// second leave their ends in TIME_WAIT, which would use up one address's ephemeral ports.
int Connect(std::uint16_t port) {
  static std::uint32_t next = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) std::abort();
    const std::uint32_t n = next++ % (1u << 16);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl((127u << 24) | (2u << 16) | n);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      return fd;
    }
    ::close(fd);
  }
  std::fprintf(stderr, "server_fuzz: cannot connect to the server: %s\n", std::strerror(errno));
  std::abort();
}

// Sends `bytes`, ends the sending side, and returns all that comes back until the server closes.
// Reads while it sends: the server writes no answer faster than it is read (writing an answer has
// no time limit), so a caller that only sent would stall both sides once the answers to many
// pipelined requests fill the socket buffers. A connection on which nothing moves for 30 s,
// six times the server's own limits, is stuck: a finding.
std::string Exchange(std::string_view bytes) {
  const int fd = Connect(Port());
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  bool sending = true;
  std::string received;
  char chunk[65536];
  while (true) {
    if (sending && bytes.empty()) {
      ::shutdown(fd, SHUT_WR);
      sending = false;
    }
    pollfd watch{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    const int ready = ::poll(&watch, 1, 30000);
    if (ready == 0) {
      std::fprintf(stderr, "server_fuzz: the server kept the connection open\n");
      std::abort();
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    if (sending && (watch.revents & POLLOUT) != 0) {
      const ssize_t n =
          ::send(fd, bytes.data(), std::min<std::size_t>(bytes.size(), 1 << 16), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        sending = false;  // the server refused early and closed; read what it said
      }
    }
    if ((watch.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        break;  // reset: the server closed with input unread
      }
      received.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return received;
}

// Expands every 0xFE C X into X repeated C * 512 times.
std::string Expand(std::string_view input) {
  std::string out;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (static_cast<unsigned char>(input[i]) == 0xFE && i + 2 < input.size()) {
      out.append(static_cast<unsigned char>(input[i + 1]) * std::size_t{512}, input[i + 2]);
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes = Expand(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string received = Exchange(bytes);
  if (!received.empty() && received.rfind("HTTP/1.1 ", 0) != 0) {
    std::fprintf(stderr, "server_fuzz: answer without a status line: %.80s\n", received.c_str());
    std::abort();
  }
  // Whatever came before, the next caller is served.
  if (size % 64 == 0) {
    const std::string ok = Exchange("GET /ok HTTP/1.1\r\nHost: f\r\nConnection: close\r\n\r\n");
    if (ok.rfind("HTTP/1.1 200 ", 0) != 0) {
      std::fprintf(stderr, "server_fuzz: a plain request failed afterwards: %.80s\n", ok.c_str());
      std::abort();
    }
  }
  return 0;
}
