#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "platform/acme/acme_transport.h"
#include "platform/acme/challenge_store.h"
#include "platform/acme/jws.h"
#include "platform/base/error.h"

namespace platform::acme {

// Let's Encrypt's production directory, used unless ACME_DIRECTORY_URL names another.
inline constexpr std::string_view kDefaultDirectoryUrl =
    "https://acme-v02.api.letsencrypt.org/directory";

// A certificate freshly issued for one name: its new private key and the chain as sent.
struct Issued {
  std::string key_pem;
  std::string chain_pem;
};

// Obtains certificates over ACME with http-01 validation: directory, account (registered on
// first use with the stored account key), new order, the challenge answer put into `challenges`
// for the plain server, validation polled with the authority's Retry-After, finalize with a CSR
// for a fresh P-256 key, and the chain download. Fresh nonces come from Replay-Nonce; a
// badNonce refusal is retried with the nonce it carries.
//
// Thread safety: one call at a time; runs blocking, on the certificate manager's worker thread.
class AcmeClient {
 public:
  AcmeClient(std::string directory_url, EVP_PKEY* account_key, ChallengeStore& challenges,
             const std::atomic<bool>* cancelled);

  // Runs one whole order for `name`. Fails with a text that says which step failed and what the
  // authority answered ("acme: order for x: rejectedIdentifier: ...").
  [[nodiscard]] Result<Issued> Obtain(const std::string& name);

  // The longest a single wait between two polls lasts, whatever Retry-After asks. Default: 60 s.
  std::chrono::seconds max_poll_wait{60};
  // How long an authorization or an order may stay pending in all. Default: 5 minutes.
  std::chrono::seconds poll_deadline{300};

 private:
  [[nodiscard]] Status LoadDirectory();
  [[nodiscard]] Status Register();
  [[nodiscard]] Result<Reply> Signed(const std::string& url, const std::string& payload,
                                     const std::string& accept = "application/json");
  [[nodiscard]] Status Authorize(const std::string& authz_url);
  // POST-as-GETs `url` until its status leaves "pending"/"processing"; returns the last body.
  [[nodiscard]] Result<std::string> PollUntilDone(const std::string& url);
  void Sleep(std::chrono::milliseconds wait);

  std::string directory_url_;
  EVP_PKEY* account_key_;
  ChallengeStore& challenges_;
  const std::atomic<bool>* cancelled_;
  Transport transport_;
  std::string new_nonce_url_;
  std::string new_account_url_;
  std::string new_order_url_;
  std::string kid_;
  std::string nonce_;
};

// Reads a Retry-After value (seconds or an HTTP date) as a wait from now; nothing when absent
// or unreadable.
std::optional<std::chrono::seconds> ParseRetryAfter(const std::string& value,
                                                    std::chrono::system_clock::time_point now);

// Makes a DER certificate request for `name` (subject and DNS alternative name) signed by `key`.
[[nodiscard]] Result<std::string> MakeCsr(EVP_PKEY* key, const std::string& name);

}  // namespace platform::acme
