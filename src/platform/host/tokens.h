#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::host {

// What a token says about its holder.
struct TokenClaims {
  std::string id;        // the account's id
  std::string type;      // kAdminTokenType or kUserTokenType
  std::int64_t exp = 0;  // Unix second after which the token no longer counts
};

inline constexpr std::string_view kAdminTokenType = "admin";
inline constexpr std::string_view kUserTokenType = "authRecord";

// Returns the signing key of one account's tokens: the install's secret followed by the
// account's own token key, so that a new token key (a password change) invalidates every token
// signed before it, and another account's token never verifies.
std::string TokenSigningKey(std::string_view install_secret, std::string_view account_token_key);

// Returns a signed token "header.payload.signature": base64url (no padding) of the JSON header
// {"alg":"HS256","typ":"JWT"}, of the claims {"id","type","exp"}, and of the HMAC-SHA256 of the
// first two parts under `signing_key`.
std::string SignToken(const TokenClaims& claims, std::string_view signing_key);

// Returns the claims of `token` WITHOUT checking its signature or expiry: only to find the
// account whose key verifies it. Fails for anything that is not three base64url parts with our
// header and a payload holding a text `id`, a text `type` and an integer `exp`.
[[nodiscard]] Result<TokenClaims> PeekTokenClaims(std::string_view token);

// Returns the claims of `token` when its signature under `signing_key` is right (compared in
// constant time) and `now` is not past its `exp`. Fails for a malformed, forged, truncated or
// expired token, and for an empty key.
[[nodiscard]] Result<TokenClaims> VerifyToken(std::string_view token, std::string_view signing_key,
                                              std::int64_t now);

// Returns `length` characters drawn uniformly from [a-zA-Z0-9] by a cryptographically secure
// source: token keys and secrets.
std::string RandomKey(std::size_t length);

}  // namespace platform::host
