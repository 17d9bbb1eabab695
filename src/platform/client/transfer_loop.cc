#include "platform/client/transfer_loop.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/background_thread.h"

namespace platform::client::internal {
namespace {

constexpr int kPollMillis = 1000;

// How long nothing is in flight before connections left idle beyond the pool's size are ended
// (a wave of answers finishing in one turn of the loop may leave them; see Run).
constexpr auto kIdleBeyondThePoolFor = std::chrono::seconds(1);

// A submitting thread gives up its core to the loop's thread while at most this many transfers
// are queued or in flight. A request's upstream call then goes out at once, rather than after
// every other request its thread had ready; when the two threads share a core (a process on one
// core), requests that came in together would otherwise all wait for the last of them, and
// their answers, coming back together, again. Each turn of the loop costs it something for every
// transfer in flight, so a wave of many is taken in one turn as before.
constexpr std::size_t kHandOverWhileAtMost = 16;

// Easy handles kept for reuse, each with its settings made once: a transfer that takes one
// skips making and setting up a handle.
constexpr std::size_t kKeptEasies = 16;

std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// libcurl's global state is set up once for the process and never torn down: other libraries
// in the process may share OpenSSL with it.
bool GlobalInit() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

Error Stopped() { return Error::Http(502, "Bad Gateway.", Error::Plain("http client stopped")); }

// Each new TLS connection's context checks peers against the store read once; libcurl itself
// was told to read no CA file or directory.
CURLcode UseTrustStore(CURL* /*easy*/, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// SSL_CERT_FILE and SSL_CERT_DIR when either is set; otherwise what libcurl was built to use.
TrustStore::Sources TrustSources() {
  TrustStore::Sources sources{EnvOrEmpty("SSL_CERT_FILE"), EnvOrEmpty("SSL_CERT_DIR")};
  if (!sources.file.empty() || !sources.dir.empty()) return sources;
  if (CURL* easy = curl_easy_init(); easy != nullptr) {
    char* file = nullptr;
    char* dir = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &file) == CURLE_OK && file != nullptr) {
      sources.file = file;
    }
    if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &dir) == CURLE_OK && dir != nullptr) {
      sources.dir = dir;
    }
    curl_easy_cleanup(easy);
  }
  return sources;
}

// A transfer's answer body as it arrives, and the most of it that is kept.
struct BodySink {
  std::string body;
  std::size_t max = 0;
  bool too_large = false;  // more than `max` came
};

// Called from libcurl's C code, which no exception may cross: a body over the limit, or too
// large to hold, ends the transfer as a write error (a failed call) instead of ending the
// process. The limit comes first: the allocator may end the process rather than fail an
// allocation.
size_t AppendBody(char* data, size_t size, size_t count, void* user) noexcept {
  BodySink& sink = *static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (n > sink.max - std::min(sink.max, sink.body.size())) {
    sink.too_large = true;
    return 0;
  }
  try {
    sink.body.append(data, n);
  } catch (const std::exception&) {
    return 0;
  }
  return n;
}

// What the header lines of a transfer's answers said that makes the answer unusable.
struct HeaderCheck {
  std::optional<std::string> length;  // the current answer's Content-Length, once one came
  bool disagreeing = false;           // two of its Content-Length values differ
  bool switched = false;              // a 101: the peer left HTTP, which no request asks for
};

std::string_view Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Called by libcurl for every header line, the status lines of interim answers and redirects
// included. An answer whose Content-Length values differ has no body length to go by: libcurl
// 7.88 takes the last one and would answer a cut-off body as whole (or leave the rest on the
// connection). A 101 Switching Protocols, which no request of ours asks for, would leave libcurl
// waiting for the whole time limit. Either ends the transfer as a write error, which also
// closes the connection.
size_t CheckHeader(char* data, size_t size, size_t count, void* user) noexcept {
  HeaderCheck& check = *static_cast<HeaderCheck*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    check.length.reset();  // the next answer's headers
    // The reason phrase may be left out ("HTTP/1.1 101\r\n"), which libcurl takes as a 101 too.
    const std::size_t space = line.find(' ');
    const std::string_view code =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (code.starts_with("101") &&
        (code.size() == 3 || !std::isdigit(static_cast<unsigned char>(code[3])))) {
      check.switched = true;
      return 0;
    }
    return n;
  }
  constexpr std::string_view kName = "content-length:";
  if (!StartsWithIgnoringCase(line, kName)) return n;
  std::string_view values = line.substr(kName.size());
  try {
    // A list of equal values ("10, 10") is one length.
    while (!values.empty()) {
      const std::size_t comma = values.find(',');
      const std::string_view value = Trimmed(values.substr(0, comma));
      values = comma == std::string_view::npos ? std::string_view() : values.substr(comma + 1);
      if (!check.length) {
        check.length = std::string(value);
      } else if (*check.length != value) {
        check.disagreeing = true;
        return 0;
      }
    }
  } catch (const std::exception&) {
    return 0;
  }
  return n;
}

}  // namespace

void* TransferLoop::NewMulti() const {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return nullptr;
  // The multi handle's connection cache is shared by every transfer: that is the idle pool.
  // (0 would be libcurl's own default; with no idle pool no connection is kept, TakeEasy.)
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS,
                    std::max(1L, static_cast<long>(options_.max_idle_connections)));
  return multi;
}

// libcurl counts the connections in use against its cache's limit too, and when a transfer
// ends with the cache over the limit it closes the oldest idle connection, which with many
// transfers in flight is the one just finished. The pool holds at most max_idle_connections
// idle ones and any number in use: before each turn the limit is the pool's size plus one
// connection for each transfer under way (the turn's new ones take theirs in the same turn,
// idle ones first), less the one that finishes first. Then a transfer that finishes while fewer
// than the pool's size are idle leaves its connection open for the next, as a pool of idle
// connections does, and one that finishes with the pool full closes the oldest idle one.
// Transfers finishing in the same turn all count as under way: a wave of more answers than the
// pool holds may leave more idle for a moment, which the next transfers take again, later
// finishes close, or, with nothing in flight for a second, Run.
void TransferLoop::LimitConnections(std::size_t under_way) {
  const long pool = static_cast<long>(options_.max_idle_connections);
  const long limit = std::max(1L, pool + static_cast<long>(under_way) - (under_way > 0 ? 1 : 0));
  if (limit == connection_limit_) return;
  curl_multi_setopt(static_cast<CURLM*>(multi_), CURLMOPT_MAXCONNECTS, limit);
  connection_limit_ = limit;
}

int TransferLoop::CountOpened(void* loop, int fd, int /*purpose*/) {
  static_cast<TransferLoop*>(loop)->open_sockets_.push_back(OpenSocket{fd, false});
  return CURL_SOCKOPT_OK;
}

int TransferLoop::CloseCounted(void* loop, int fd) {
  std::vector<OpenSocket>& open = static_cast<TransferLoop*>(loop)->open_sockets_;
  auto found =
      std::find_if(open.begin(), open.end(), [fd](const OpenSocket& s) { return s.fd == fd; });
  if (found != open.end()) open.erase(found);
  return ::close(fd);
}

void TransferLoop::EndConnectionsBeyondThePool() {
  const auto ended = static_cast<std::size_t>(std::count_if(
      open_sockets_.begin(), open_sockets_.end(), [](const OpenSocket& s) { return s.ended; }));
  std::size_t beyond = open_sockets_.size() - ended;
  if (beyond <= options_.max_idle_connections) return;
  beyond -= options_.max_idle_connections;
  // libcurl tries an idle connection before it reuses it; a socket shut down reads as closed,
  // so libcurl closes that connection then (and looks for another), as with one its peer
  // closed. Its own list tries the oldest first, so those go, and the pool keeps the newest.
  for (OpenSocket& socket : open_sockets_) {
    if (beyond == 0) break;
    if (socket.ended) continue;
    ::shutdown(socket.fd, SHUT_RDWR);
    socket.ended = true;
    --beyond;
  }
}

namespace {

// Whether libcurl's message `text` is about a time-out.
bool TellsOfATimeOut(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("timed out") != std::string::npos ||
         lower.find("timeout") != std::string::npos || lower.find("time-out") != std::string::npos;
}

}  // namespace

Error TransferError(int curl_code, const std::string& detail) {
  const std::string code_text = curl_easy_strerror(static_cast<CURLcode>(curl_code));
  std::string text = detail.empty() ? code_text : detail;
  if (curl_code == CURLE_OPERATION_TIMEDOUT) {
    // libcurl keeps a transfer's first message: after a step it recovered from (a kept connection
    // found closed) that step's text stands where the time-out's would.
    if (!detail.empty() && !TellsOfATimeOut(detail))
      text = code_text + " (before it: " + detail + ")";
    return Error::Http(504, "Gateway Timeout.", Error::Plain(std::move(text)));
  }
  return Error::Http(502, "Bad Gateway.", Error::Plain(std::move(text)));
}

struct TransferLoop::Transfer {
  std::unique_ptr<Completion> completion;
  curl_slist* headers = nullptr;
  std::string url;
  BodySink answer;
  HeaderCheck headers_seen;
  char error_text[CURL_ERROR_SIZE] = {};
  TransferLoop* loop = nullptr;
  bool sent_again = false;          // RunAgainOnANewConnection did
  bool refused_connection = false;  // CheckConnection refused the pooled connection it was given

  ~Transfer() { curl_slist_free_all(headers); }
};

// An HTTP/1.1 connection between two exchanges has nothing to read: bytes waiting on a pooled
// one are what an upstream sent beyond its last answer (a body longer than its Content-Length
// written late, a body after a 304 or 204). libcurl 7.88 takes such a TLS connection for alive,
// and the next call on it would read those bytes as its own answer, and every later call on it
// the answer meant for the one before. Such a connection is ended and the call sent on a new one.
int TransferLoop::CheckConnection(void* transfer_data, char* primary_ip, char* local_ip,
                                  int primary_port, int local_port) {
  auto* transfer = static_cast<Transfer*>(transfer_data);
  if (transfer == nullptr ||
      !transfer->loop->ReusedWithBytesWaiting(local_ip, local_port, primary_ip, primary_port)) {
    return CURL_PREREQFUNC_OK;
  }
  transfer->refused_connection = true;
  return CURL_PREREQFUNC_ABORT;
}

namespace {

// The numeric address and port of socket `fd`'s own end (`peer` false) or of its peer's; an
// empty text when it has none.
std::pair<std::string, int> AddressOf(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* named = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(fd, named, &length) : ::getsockname(fd, named, &length)) != 0) {
    return {"", 0};
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return {text, ntohs(v4.sin_port)};
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return {text, ntohs(v6.sin6_port)};
  }
  return {"", 0};
}

}  // namespace

bool TransferLoop::ReusedWithBytesWaiting(const char* local_ip, int local_port, const char* peer_ip,
                                          int peer_port) {
  if (local_ip == nullptr || peer_ip == nullptr) return false;
  for (OpenSocket& socket : open_sockets_) {
    if (socket.local_port == 0) {
      // Asked once it has one (a socket still connecting has no port yet), so that a wave of
      // new connections costs one look at each, not one per request.
      auto [ip, port] = AddressOf(socket.fd, false);
      socket.local_port = port;
      socket.local_ip = std::move(ip);
    }
    if (socket.local_port != local_port || socket.local_ip != local_ip) continue;
    // The system gives connections to different peers the same local port where it can: only
    // both ends name the connection.
    if (socket.peer_port == 0) {
      auto [ip, port] = AddressOf(socket.fd, true);
      socket.peer_port = port;
      socket.peer_ip = std::move(ip);
    }
    if (socket.peer_port != peer_port || socket.peer_ip != peer_ip) continue;
    if (!socket.used) {
      // A new connection's first request: whatever waits there (a TLS session ticket) is the
      // handshake's.
      socket.used = true;
      return false;
    }
    pollfd waiting{socket.fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&waiting, 1, 0) <= 0 || waiting.revents == 0) return false;
    if (!socket.ended) ::shutdown(socket.fd, SHUT_RDWR);
    socket.ended = true;
    return true;
  }
  return false;
}

TransferLoop::TransferLoop(Options options) : options_(std::move(options)) {
  if (!GlobalInit()) return;
  trust_sources_ = TrustSources();
  multi_ = NewMulti();
  if (multi_ == nullptr) return;
  if (CURLSH* share = curl_share_init(); share != nullptr) {
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    share_ = share;
  }
  set_up_ = true;
  thread_ = std::thread([this] {
    RunAsBackgroundThread("http-client");
    Run();
  });
}

TransferLoop::~TransferLoop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (multi_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(multi_));
  }
  if (thread_.joinable()) thread_.join();
  if (multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi_));
  for (void* easy : spare_easies_) curl_easy_cleanup(static_cast<CURL*>(easy));
  // After the multi handle: its connections may still refer to the shared sessions.
  if (share_ != nullptr) curl_share_cleanup(static_cast<CURLSH*>(share_));
  // Without a thread nothing drained the queue.
  std::deque<Queued> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(queue_);
  }
  for (Queued& queued : left) queued.completion->Complete(tl::unexpected(Stopped()));
}

void TransferLoop::Submit(Request request, std::unique_ptr<Completion> completion) {
  bool hand_over = false;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_ && multi_ != nullptr) {
      queue_.push_back(Queued{std::move(request), std::move(completion)});
      completion = nullptr;
      // Under the lock: the loop may swap its multi handle when it closes idle connections.
      curl_multi_wakeup(static_cast<CURLM*>(multi_));
      hand_over =
          queue_.size() + in_flight_.load(std::memory_order_relaxed) <= kHandOverWhileAtMost;
    }
  }
  // With a core to itself the loop's thread is already running and this returns at once.
  if (hand_over) sched_yield();
  if (completion != nullptr) {
    completion->Complete(tl::unexpected(
        !set_up_ ? Error::Http(502, "Bad Gateway.", Error::Plain("libcurl could not be set up"))
                 : Stopped()));
  }
}

void TransferLoop::Run() {
  bool connections_open = false;
  auto idle_since = std::chrono::steady_clock::now();
  for (;;) {
    std::deque<Queued> incoming;
    bool stop = false;
    {
      std::lock_guard lock(mutex_);
      incoming.swap(queue_);
      stop = stopping_;
    }
    for (Queued& queued : incoming) Start(std::move(queued));
    in_flight_.store(active_.size(), std::memory_order_relaxed);
    if (stop) break;
    if (!active_.empty()) connections_open = true;

    CURLM* multi = static_cast<CURLM*>(multi_);
    LimitConnections(active_.size());
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE) Finish(message->easy_handle, message->data.result);
    }
    if (!active_.empty()) {
      idle_since = std::chrono::steady_clock::now();
    } else {
      // Nothing in flight: every idle connection closes at the idle limit, and after a second
      // those beyond the pool's size end (left by a wave that finished together; libcurl
      // closes an idle connection of its own only as a transfer ends).
      const auto quiet = std::chrono::steady_clock::now() - idle_since;
      if (connections_open && quiet >= options_.idle_timeout) {
        CloseIdleConnections();
        connections_open = false;
      } else if (quiet >= kIdleBeyondThePoolFor) {
        EndConnectionsBeyondThePool();
      }
    }
    curl_multi_poll(static_cast<CURLM*>(multi_), nullptr, 0, kPollMillis, nullptr);
  }
  FailEverything();
}

void TransferLoop::CloseIdleConnections() {
  // curl only drops a stale connection when it next looks for one to reuse. With nothing in
  // flight for the whole idle limit every cached connection is that old, so a fresh multi
  // handle closes them all at once.
  void* fresh = NewMulti();
  if (fresh == nullptr) return;
  void* old = nullptr;
  {
    std::lock_guard lock(mutex_);
    old = multi_;
    multi_ = fresh;
    // A Submit() may have woken the old handle just now.
    if (!queue_.empty()) curl_multi_wakeup(static_cast<CURLM*>(fresh));
  }
  connection_limit_ = 0;  // the fresh handle has NewMulti's
  curl_multi_cleanup(static_cast<CURLM*>(old));
  // Nothing was in flight: every open connection was the old handle's, and it closed them.
  open_sockets_.clear();
}

const Result<TrustStore>& TransferLoop::Trust() {
  if (!trust_) trust_.emplace(TrustStore::Load(trust_sources_));
  return *trust_;
}

void TransferLoop::Start(Queued queued) {
  auto transfer = std::make_unique<Transfer>();
  transfer->completion = std::move(queued.completion);
  transfer->url = std::move(queued.request.url);
  const bool began_on_tls = transfer->url.rfind("https://", 0) == 0;
  const Result<TrustStore>& trust = Trust();
  if (!trust && began_on_tls) {
    transfer->completion->Complete(
        tl::unexpected(Error::Http(502, "Bad Gateway.", Error::Plain(trust.error().text()))));
    return;
  }
  CURL* easy = static_cast<CURL*>(TakeEasy());
  if (easy == nullptr) {
    transfer->completion->Complete(tl::unexpected(
        Error::Http(502, "Bad Gateway.", Error::Plain("libcurl could not make a transfer"))));
    return;
  }
  for (const auto& [name, value] : queued.request.headers) {
    // "Name:" alone would remove the header; "Name;" sends it with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    transfer->headers = curl_slist_append(transfer->headers, line.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_URL, transfer->url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers);
  transfer->answer.max = options_.max_body_bytes;
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer->answer);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer->headers_seen);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_text);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
  transfer->loop = this;
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, transfer.get());
  // A redirect never leaves TLS once the exchange began on it: the URL may carry a token.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, began_on_tls ? "https" : "http,https");

  CURLMcode added = curl_multi_add_handle(static_cast<CURLM*>(multi_), easy);
  if (added != CURLM_OK) {
    GiveBackEasy(easy);
    transfer->completion->Complete(
        tl::unexpected(Error::Http(502, "Bad Gateway.", Error::Plain(curl_multi_strerror(added)))));
    return;
  }
  active_.emplace(easy, std::move(transfer));
}

void* TransferLoop::TakeEasy() {
  if (!spare_easies_.empty()) {
    void* easy = spare_easies_.back();
    spare_easies_.pop_back();
    return easy;
  }
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return nullptr;
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  // One call, one connection: the pool's limits count connections so. Over HTTP/2 many calls
  // would share a connection and the connections left over would stay open as idle ones.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // The path goes out exactly as built: curl would otherwise squash "." and ".." segments, and a
  // station code of ".." would then change which upstream path receives the request.
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CheckHeader);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Straight to the peer whatever the environment's proxy variables say.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  // Bodies are read exactly as sent: CURLOPT_ACCEPT_ENCODING stays unset, so curl neither asks
  // for compression nor decodes it.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, options_.max_redirects);
  // An answer that says beforehand that it is too long is refused before its body comes.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(options_.max_body_bytes));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_timeout.count()));
  if (options_.max_idle_connections == 0) curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  // Every connection's socket passes through these two, so the loop knows how many are open.
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &CountOpened);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CloseCounted);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &CheckConnection);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (share_ != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, static_cast<CURLSH*>(share_));
  // libcurl reads no certificates of its own: every connection uses the store read once. Without
  // one (it could not be read) nothing is trusted, so a redirect onto TLS fails as it should.
  // The store is read once for the loop, so a kept handle's setting stays right.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  if (const Result<TrustStore>& trust = Trust()) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &UseTrustStore);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, trust->store());
  }
  return easy;
}

void TransferLoop::GiveBackEasy(void* easy_handle) {
  CURL* easy = static_cast<CURL*>(easy_handle);
  // Nothing of the finished transfer stays reachable from the kept handle.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, nullptr);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 0L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  if (spare_easies_.size() >= kKeptEasies) {
    curl_easy_cleanup(easy);
    return;
  }
  spare_easies_.push_back(easy);
}

void TransferLoop::Finish(void* easy_handle, int curl_code) {
  CURL* easy = static_cast<CURL*>(easy_handle);
  auto found = active_.find(easy);
  if (found == active_.end()) return;
  if (RunAgainOnANewConnection(easy, curl_code, *found->second)) return;
  std::unique_ptr<Transfer> transfer = std::move(found->second);
  active_.erase(found);
  // Before the outcome is handed on: its thread may submit the caller's next request at once.
  in_flight_.store(active_.size(), std::memory_order_relaxed);

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(static_cast<CURLM*>(multi_), easy);
  GiveBackEasy(easy);

  if (curl_code != CURLE_OK) {
    if (transfer->headers_seen.disagreeing) {
      transfer->completion->Complete(tl::unexpected(Error::Http(
          502, "Bad Gateway.", Error::Plain("the answer's Content-Length headers disagree"))));
      return;
    }
    if (transfer->headers_seen.switched) {
      transfer->completion->Complete(tl::unexpected(Error::Http(
          502, "Bad Gateway.", Error::Plain("the peer switched protocols unasked (101)"))));
      return;
    }
    if (transfer->answer.too_large || curl_code == CURLE_FILESIZE_EXCEEDED) {
      transfer->completion->Complete(tl::unexpected(
          Error::Http(502, "Bad Gateway.",
                      Error::Plain("the answer is longer than " +
                                   std::to_string(options_.max_body_bytes) + " bytes"))));
      return;
    }
    transfer->completion->Complete(tl::unexpected(TransferError(curl_code, transfer->error_text)));
    return;
  }
  if (status == 0) {
    // A transfer that ends without a status line has no answer to give.
    transfer->completion->Complete(
        tl::unexpected(Error::Http(502, "Bad Gateway.", Error::Plain("no answer from the peer"))));
    return;
  }
  transfer->completion->Complete(Response{status, std::move(transfer->answer.body)});
}

// libcurl takes a pooled connection that its peer closed with a TLS close_notify for alive (the
// alert waits unread), sends the request on it, and when that fails tries the next pooled one,
// five times at most before it gives the call up. An upstream whose keep-alive limit is shorter
// than ours closes every idle connection so, and the next call would fail though the upstream
// is there. A call that failed before any answer came, having only ever used pooled
// connections, runs once more on a new one: it is a GET, so sending it again changes nothing.
// A call whose pooled connection CheckConnection refused runs once more on a new one too.
bool TransferLoop::RunAgainOnANewConnection(void* easy_handle, int curl_code, Transfer& transfer) {
  if (transfer.sent_again) return false;
  if (curl_code == CURLE_ABORTED_BY_CALLBACK && transfer.refused_connection) {
    return SendOnANewConnection(easy_handle, transfer);
  }
  if (curl_code != CURLE_SEND_ERROR && curl_code != CURLE_RECV_ERROR &&
      curl_code != CURLE_GOT_NOTHING) {
    return false;
  }
  CURL* easy = static_cast<CURL*>(easy_handle);
  long new_connections = 0;
  long header_bytes = 0;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &new_connections);
  curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &header_bytes);
  if (new_connections != 0 || header_bytes != 0 || !transfer.answer.body.empty()) return false;
  return SendOnANewConnection(easy_handle, transfer);
}

// The second run has what is left of the call's time limit, so the call keeps to that limit.
bool TransferLoop::SendOnANewConnection(void* easy_handle, Transfer& transfer) {
  CURL* easy = static_cast<CURL*>(easy_handle);
  curl_off_t spent_us = 0;
  curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &spent_us);
  const long limit_ms = static_cast<long>(options_.total_timeout.count());
  const long left_ms = limit_ms - static_cast<long>(spent_us / 1000);
  if (limit_ms > 0 && left_ms <= 0) return false;  // no limit at all: 0
  CURLM* multi = static_cast<CURLM*>(multi_);
  curl_multi_remove_handle(multi, easy);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, limit_ms > 0 ? left_ms : 0L);
  transfer.sent_again = true;
  transfer.refused_connection = false;
  transfer.answer.body.clear();
  transfer.headers_seen = HeaderCheck();
  transfer.error_text[0] = '\0';
  // Should it not go back in, Finish reports the failure (libcurl's own text for it then).
  return curl_multi_add_handle(multi, easy) == CURLM_OK;
}

void TransferLoop::FailEverything() {
  CURLM* multi = static_cast<CURLM*>(multi_);
  for (auto& [easy, transfer] : active_) {
    curl_multi_remove_handle(multi, static_cast<CURL*>(easy));
    curl_easy_cleanup(static_cast<CURL*>(easy));
    transfer->completion->Complete(tl::unexpected(Stopped()));
  }
  active_.clear();
}

}  // namespace platform::client::internal
