#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/acme/certificate_cache.h"
#include "platform/acme/challenge_store.h"
#include "platform/base/error.h"

namespace platform::acme {

struct ManagerOptions {
  // The names certificates may be obtained for; any other name is refused without asking the
  // certificate authority.
  std::vector<std::string> names;
  // The certificate store, ".autocert_cache" in the data directory.
  std::filesystem::path cache_dir;
  // The ACME directory. Default: ACME_DIRECTORY_URL when set, else Let's Encrypt's production one.
  std::string directory_url;
  // How long before expiry a certificate is renewed. Default: 30 days. A certificate that lives
  // less than three times as long is renewed when a third of its life is left, so that a fresh
  // one is not at once due again.
  std::chrono::hours renew_before{24 * 30};
  // How often the worker looks for certificates due for renewal (and so how soon a failed
  // renewal is tried again once its back-off has passed). Default: 1 hour.
  std::chrono::seconds renew_check{3600};
  // The pause after a failed order before the next try for that name; doubled after each
  // further failure up to `max_backoff`. Default: 1 minute, at most 1 hour.
  std::chrono::seconds first_backoff{60};
  std::chrono::seconds max_backoff{3600};
  // Where the manager's lines go. Default: the process logger.
  std::function<void(const std::string&)> log;
};

// Keeps one certificate per name ready for the TLS server: loaded from the store at start,
// ordered over ACME on the first handshake that asks for a name that has none, renewed in the
// background before it expires. Orders run one at a time on the manager's own worker thread, so
// that however many handshakes wait for a name, there is one order for it; after a failure the
// name waits out a back-off before the authority is asked again, and handshakes in the meantime
// fail at once.
//
// Thread safety: safe for concurrent use. Stop (or the destructor) ends the worker.
class CertificateManager {
 public:
  // Prepares the store (creating it 0700), reads or makes the account key and loads the stored
  // certificates; a stored file that cannot be served is reported and left to be replaced by a
  // new order. Fails when the store cannot be prepared or the account key cannot be had.
  [[nodiscard]] static Result<std::unique_ptr<CertificateManager>> Create(ManagerOptions options);
  ~CertificateManager();
  CertificateManager(const CertificateManager&) = delete;
  CertificateManager& operator=(const CertificateManager&) = delete;

  // Whether `name` (any case, a trailing dot ignored) is one of the certificate names.
  bool Allows(std::string_view name) const;
  // The certificate ready for `name`, or null. Never contacts the certificate authority.
  CertPtr Find(std::string_view name) const;
  // Calls `done` with success once a certificate for `name` is ready, at once when one is,
  // otherwise from the worker thread when the order ends. Fails at once for a name that is not
  // allowed or that waits out its back-off, and with the order's failure when it fails.
  void Prepare(std::string_view name, std::function<void(Status)> done);
  // Prepare, waiting at most `wait` on the caller's thread.
  [[nodiscard]] Status WaitFor(std::string_view name, std::chrono::milliseconds wait);

  // The http-01 answers of orders in progress, for the plain HTTP server.
  const ChallengeStore& challenges() const { return challenges_; }

  // Makes a TLS server context owned by the caller: TLS 1.2 and later, modern cipher suites,
  // ALPN "http/1.1", the certificate chosen per SNI name from this manager; a missing or foreign
  // name fails the handshake. A handshake for an allowed name without a certificate starts its
  // order in the background and is refused at once (the server normally calls Prepare before
  // the handshake). The manager must outlive the context.
  [[nodiscard]] Result<SSL_CTX*> NewServerContext();

  // Ends the worker: an order in progress is abandoned, waiters fail. Idempotent.
  void Stop();

 private:
  struct Slot {
    CertPtr cert;
    bool ordering = false;
    std::vector<std::function<void(Status)>> waiters;
    std::chrono::steady_clock::time_point retry_after{};
    std::chrono::seconds backoff{0};
    std::string last_failure;
  };

  explicit CertificateManager(ManagerOptions options);
  void Run();
  void Order(const std::string& name);
  void QueueDueRenewals();  // REQUIRES: mu_ held
  static std::string Normalise(std::string_view name);
  void Log(const std::string& line) const;

  ManagerOptions options_;
  CertificateCache cache_;
  Key account_key_;
  ChallengeStore challenges_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::string, Slot, std::less<>> slots_;  // one per allowed name; guarded by mu_
  std::deque<std::string> queue_;                   // names waiting for an order; guarded by mu_
  std::thread worker_;
};

// The name of the environment variable that replaces the default ACME directory.
inline constexpr const char* kDirectoryUrlVariable = "ACME_DIRECTORY_URL";

}  // namespace platform::acme
