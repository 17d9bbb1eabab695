#include "platform/host/password_hash.h"

#include <sodium.h>

#include <mutex>

namespace platform::host {
namespace {

// OWASP's Argon2id minimum (19 MiB, 2 passes): strong enough for stored passwords while a burst
// of logins cannot eat the machine's memory.
constexpr unsigned long long kOpsLimit = 2;
constexpr std::size_t kMemLimit = 19u * 1024u * 1024u;

bool InitSodium() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  if (!InitSodium()) return Fail(Error::Plain("libsodium could not be initialised"));
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), kOpsLimit, kMemLimit) != 0) {
    return Fail(Error::Plain("password hashing ran out of memory"));
  }
  return std::string(out);
}

bool VerifyPassword(std::string_view hash, std::string_view password) {
  if (!InitSodium() || hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
  // crypto_pwhash_str_verify wants a NUL-terminated string of at most STRBYTES.
  char stored[crypto_pwhash_STRBYTES] = {};
  hash.copy(stored, hash.size());
  return crypto_pwhash_str_verify(stored, password.data(), password.size()) == 0;
}

void SpendVerifyTime(std::string_view password) {
  // One hash made once with the same parameters; verifying against it costs what a real
  // verification costs.
  static const std::string dummy = HashPassword("tovrane-timing-equaliser").value_or("");
  (void)VerifyPassword(dummy, password);
}

}  // namespace platform::host
