/*
 * Builds and checks HMAC-signed tokens and draws the random text used for keys. Signing encodes
 * header and claims, then appends a MAC over that encoded text. Checking runs the other way: the
 * claims are first read unverified, then the MAC is recomputed over the received text, and expiry
 * is looked at last. No state is kept between calls, so a caller can peek at the claims, look up
 * the account's key and then verify.
 */
#include "platform/host/tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <array>
#include <boost/json.hpp>
#include <vector>

namespace platform::host {
namespace {

// Compared as exact encoded text when a token is read, so changing even the key order or spacing
// here makes tokens already issued unreadable.
constexpr std::string_view kHeaderJson = R"({"alg":"HS256","typ":"JWT"})";
constexpr std::string_view kBase64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Collects bits in `acc` and emits six at a time. Old bits that shift off the top have already
// been written. The byte 0x4D gives 19 (T), and its last two bits, padded with four zeros, give 16
// (Q).
std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  // Rounds 4n/3 up: 1 byte needs 2 characters, 2 need 3, and 3 need 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kBase64UrlAlphabet[(acc >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(kBase64UrlAlphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

// Decodes unpadded base64url; fails on any other character or an impossible length.
Result<std::string> Base64UrlDecode(std::string_view text) {
  // One character beyond a full group holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return Fail(Error::Plain("malformed token part"));
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const auto pos = kBase64UrlAlphabet.find(c);
    if (pos == std::string_view::npos) return Fail(Error::Plain("malformed token part"));
    acc = (acc << 6) | static_cast<std::uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &length);
  return std::string(reinterpret_cast<const char*>(mac.data()), length);
}

Error Malformed() { return Error::Plain("malformed token"); }

}  // namespace

std::string TokenSigningKey(std::string_view install_secret, std::string_view account_token_key) {
  std::string key(install_secret);
  key.append(account_token_key);
  return key;
}

std::string SignToken(const TokenClaims& claims, std::string_view signing_key) {
  boost::json::object payload;
  payload["id"] = claims.id;
  payload["type"] = claims.type;
  payload["exp"] = claims.exp;
  std::string signed_part = Base64UrlEncode(kHeaderJson);
  signed_part.push_back('.');
  signed_part.append(Base64UrlEncode(boost::json::serialize(payload)));
  const std::string signature = Base64UrlEncode(HmacSha256(signing_key, signed_part));
  return signed_part + "." + signature;
}

Result<TokenClaims> PeekTokenClaims(std::string_view token) {
  const auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return Fail(Malformed());
  const auto second_dot = token.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos || token.find('.', second_dot + 1) != token.npos) {
    return Fail(Malformed());
  }
  // Only our own header is accepted: no "alg":"none", no other algorithm.
  if (token.substr(0, first_dot) != Base64UrlEncode(kHeaderJson)) return Fail(Malformed());
  auto payload_text = Base64UrlDecode(token.substr(first_dot + 1, second_dot - first_dot - 1));
  if (!payload_text) return Fail(Malformed());
  boost::system::error_code ec;
  // With an error code passed in, bad JSON is reported through `ec` instead of a thrown exception.
  const boost::json::value payload = boost::json::parse(*payload_text, ec);
  if (ec || !payload.is_object()) return Fail(Malformed());
  const auto& object = payload.as_object();
  const auto* id = object.if_contains("id");
  const auto* type = object.if_contains("type");
  const auto* exp = object.if_contains("exp");
  // An `exp` written as 1.5 or 1e9 parses as a double and is refused, as is one too large for a
  // signed 64-bit integer.
  if (!id || !id->is_string() || !type || !type->is_string() || !exp || !exp->is_int64()) {
    return Fail(Malformed());
  }
  return TokenClaims{std::string(id->as_string()), std::string(type->as_string()), exp->as_int64()};
}

Result<TokenClaims> VerifyToken(std::string_view token, std::string_view signing_key,
                                std::int64_t now) {
  // HMAC accepts an empty key, and anyone could compute that signature.
  if (signing_key.empty()) return Fail(Error::Plain("no signing key"));
  auto claims = PeekTokenClaims(token);
  if (!claims) return claims;
  // The peek has proved there are exactly two dots, so this finds the second one and both
  // substrings below are in range.
  const auto last_dot = token.rfind('.');
  const std::string expected = Base64UrlEncode(HmacSha256(signing_key, token.substr(0, last_dot)));
  const std::string_view given = token.substr(last_dot + 1);
  // The sizes must match first, because the comparison reads `expected.size()` bytes from both
  // sides. Comparing encoded text also refuses a signature that differs only in its unused
  // trailing bits.
  if (given.size() != expected.size() ||
      CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    return Fail(Error::Plain("token signature does not match"));
  }
  if (now > claims->exp) return Fail(Error::Plain("token expired"));
  return claims;
}

std::string RandomKey(std::size_t length) {
  constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Returns 1 when the library is already initialised, so repeated calls are fine and only a
  // negative result is a failure.
  if (sodium_init() < 0) std::abort();  // no secure random source: nothing safe can go on
  std::string out(length, ' ');
  // Draws an index below 62 without the bias that a plain remainder would give the first letters.
  for (auto& c : out) c = kAlphabet[randombytes_uniform(kAlphabet.size())];
  return out;
}

}  // namespace platform::host
