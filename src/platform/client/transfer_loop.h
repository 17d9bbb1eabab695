#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base/error.h"
#include "platform/client/http_client.h"
#include "platform/client/trust_store.h"

namespace platform::client::internal {

// Receives the outcome of one transfer. Complete() is called exactly once, on the transfer
// thread (or on the submitting thread when the loop has stopped); it must hand the result on,
// for example by posting it to an executor, and return at once.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void Complete(Result<Response> result) = 0;
};

// Maps a failed transfer to the client's error: a time-out becomes 504 "Gateway Timeout.", every
// other failure 502 "Bad Gateway."; each wraps the transport's text as a plain cause.
[[nodiscard]] Error TransferError(int curl_code, const std::string& detail);

// Runs every transfer of one client on a thread of its own, over libcurl's multi interface. All
// transfers share the multi handle's connection cache, so connections are reused across them.
//
// Thread safety: Submit() may be called from any thread; everything else runs on the loop's own
// thread.
class TransferLoop {
 public:
  // Starts the loop's thread with the client's settings. Reads SSL_CERT_FILE and SSL_CERT_DIR
  // once, here; the certificates themselves are read before the first transfer. When libcurl
  // can't be set up, every later Submit() fails with 502.
  explicit TransferLoop(Options options);
  // Stops the thread; transfers still queued or in flight complete with 502 "Bad Gateway.".
  ~TransferLoop();
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  // Queues a GET of `request`; `completion` receives the answer or the failure.
  void Submit(Request request, std::unique_ptr<Completion> completion);

 private:
  struct Queued {
    Request request;
    std::unique_ptr<Completion> completion;
  };
  struct Transfer;

  void Run();
  void Start(Queued queued);
  void Finish(void* easy, int curl_code);
  // Starts `transfer` again on a new connection when it failed only because every pooled
  // connection it tried had been closed by the peer, or because the pooled connection it was
  // given held unread bytes; true when it did.
  bool RunAgainOnANewConnection(void* easy, int curl_code, Transfer& transfer);
  // Sends `transfer` once more on a new connection, with what is left of its time limit; true
  // when it went back in.
  bool SendOnANewConnection(void* easy, Transfer& transfer);
  // An easy handle with every setting that is the same for all transfers; nullptr when libcurl
  // can make none. Handles a finished transfer leaves are kept for the next ones.
  [[nodiscard]] void* TakeEasy();
  void GiveBackEasy(void* easy);
  void FailEverything();
  void CloseIdleConnections();
  // With nothing in flight: ends the oldest connections beyond the pool's size, so that only
  // the pool's worth stays open (libcurl closes the ended ones when it next looks at them).
  void EndConnectionsBeyondThePool();
  // Sets libcurl's limit on its connection cache for the next turn, given how many transfers
  // are under way in it.
  void LimitConnections(std::size_t under_way);
  // libcurl's socket callbacks: they keep the list of connections open.
  static int CountOpened(void* loop, int fd, int purpose);
  static int CloseCounted(void* loop, int fd);
  // libcurl's pre-request callback: refuses a pooled connection that has bytes waiting.
  static int CheckConnection(void* transfer, char* primary_ip, char* local_ip, int primary_port,
                             int local_port);
  // Whether the open connection from `local_ip`:`local_port` to `peer_ip`:`peer_port` has
  // carried a request before and now has bytes (or its end) waiting unread; such a connection
  // is ended.
  bool ReusedWithBytesWaiting(const char* local_ip, int local_port, const char* peer_ip,
                              int peer_port);
  // The trust store, read on the first call; an error when it can't be read.
  const Result<TrustStore>& Trust();
  [[nodiscard]] void* NewMulti() const;

  const Options options_;
  TrustStore::Sources trust_sources_;
  std::optional<Result<TrustStore>> trust_;  // owned by the loop's thread
  // CURLM*, kept opaque so that curl's headers stay in one file. Only the loop's thread replaces
  // it, under mutex_; other threads read it under mutex_.
  void* multi_ = nullptr;
  // CURLSH*: the TLS sessions and resolved names that every transfer shares, so that a new
  // connection to the same server resumes its TLS session instead of a full handshake. Used
  // only on the loop's thread, so it needs no lock functions.
  void* share_ = nullptr;
  bool set_up_ = false;  // libcurl is usable; fixed once the constructor returns

  std::mutex mutex_;
  std::deque<Queued> queue_;  // guarded by mutex_
  bool stopping_ = false;     // guarded by mutex_
  // How many transfers the loop has in flight (it writes as it starts and finishes them, Submit
  // reads): a submitting thread hands its core over only while few are.
  std::atomic<std::size_t> in_flight_{0};

  // Owned by the loop's thread: the transfers in flight, by their easy handle.
  std::unordered_map<void*, std::unique_ptr<Transfer>> active_;
  // Owned by the loop's thread: easy handles (CURL*) of finished transfers, set up for reuse.
  std::vector<void*> spare_easies_;
  // Owned by the loop's thread: the sockets of the connections open, in use or idle, oldest
  // first (ended: shut down by EndConnectionsBeyondThePool, not yet closed by libcurl), and the
  // connection cache's limit the current multi handle has.
  struct OpenSocket {
    int fd;
    bool ended;
    bool used = false;   // a request has been sent on it
    int local_port = 0;  // its local address, once it has one
    std::string local_ip{};
    int peer_port = 0;  // its peer's address, once a request matched its local one
    std::string peer_ip{};
  };
  std::vector<OpenSocket> open_sockets_;
  long connection_limit_ = 0;

  std::thread thread_;
};

}  // namespace platform::client::internal
