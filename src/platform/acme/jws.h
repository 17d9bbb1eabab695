#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::acme {

// Frees an OpenSSL key when the last owner lets go.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Returns `data` in the URL-safe base64 alphabet without padding.
std::string Base64Url(std::string_view data);

// Makes a new ECDSA P-256 key. Fails only when OpenSSL does.
[[nodiscard]] Result<Key> NewP256Key();
// Returns the key as an unencrypted PKCS#8 PEM text.
[[nodiscard]] Result<std::string> KeyToPem(EVP_PKEY* key);
// Reads a PEM private key; fails for anything that is not a P-256 EC key.
[[nodiscard]] Result<Key> P256KeyFromPem(std::string_view pem);

// The account key's public half as a JWK with its members in the order of its thumbprint:
// {"crv":"P-256","kty":"EC","x":...,"y":...}.
[[nodiscard]] Result<std::string> PublicJwk(EVP_PKEY* key);
// The base64url SHA-256 thumbprint of the JWK, the second half of a key authorization.
[[nodiscard]] Result<std::string> JwkThumbprint(EVP_PKEY* key);

// Signs `data` with ES256: SHA-256 and the 64-byte r||s form (not DER).
[[nodiscard]] Result<std::string> SignEs256(EVP_PKEY* key, std::string_view data);

// Returns the flattened JWS JSON of a request to the certificate authority. The protected header
// carries alg ES256, `nonce`, `url`, and either the account URL `kid` or, when `kid` is empty, the
// public key itself. An empty `payload` makes a POST-as-GET.
[[nodiscard]] Result<std::string> SignRequest(EVP_PKEY* key, std::string_view kid,
                                              std::string_view nonce, std::string_view url,
                                              std::string_view payload);

}  // namespace platform::acme
