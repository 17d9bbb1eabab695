#pragma once

#include <atomic>
#include <map>
#include <string>

#include "platform/base/error.h"

namespace platform::acme {

// One answer of the certificate authority.
struct Reply {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; the last of each wins
  std::string body;

  // The value of header `name` (lower case), or the empty text.
  std::string Header(const std::string& name) const;
};

// Blocking HTTPS calls to the certificate authority over libcurl. Runs on the certificate
// manager's own worker thread, never on an I/O thread. The platform's certificate checks apply,
// with SSL_CERT_FILE / SSL_CERT_DIR replacing the default store when set; no proxy; redirects
// are not followed (ACME answers are read as they come).
//
// Thread safety: one instance per thread.
class Transport {
 public:
  // `cancelled`, when set, ends a call in progress with a failure.
  explicit Transport(const std::atomic<bool>* cancelled = nullptr);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends a GET (or a HEAD when `head`). Fails when the peer cannot be reached, TLS fails or a
  // time-out passes (10 s to connect, 60 s for the whole answer); any status is a success.
  [[nodiscard]] Result<Reply> Get(const std::string& url, bool head = false);
  // Sends a POST of `body` with Content-Type application/jose+json, asking for `accept`.
  [[nodiscard]] Result<Reply> Post(const std::string& url, const std::string& body,
                                   const std::string& accept = "application/json");

 private:
  [[nodiscard]] Result<Reply> Perform(const std::string& url, const std::string* body, bool head,
                                      const std::string& accept);

  void* easy_ = nullptr;
  const std::atomic<bool>* cancelled_;
};

}  // namespace platform::acme
