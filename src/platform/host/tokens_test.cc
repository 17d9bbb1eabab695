/*
 * Exercises tokens from signing to verification with a fixed time passed in, so no result depends
 * on the real clock. It covers the expiry boundary, altered tokens and wrong keys, reading claims
 * without a key, and the form of random keys.
 */
#include "platform/host/tokens.h"

#include <gtest/gtest.h>

namespace platform::host {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;

TEST(Tokens, SignedTokenVerifiesUntilItsExpiryInclusive) {
  const std::string key = TokenSigningKey("install-secret", "account-key");
  const std::string token = SignToken({"abc123", std::string(kAdminTokenType), kNow + 60}, key);
  EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2);

  // The second value equals `exp`, which still passes because only a later time is refused.
  for (std::int64_t now : {kNow, kNow + 60}) {
    const auto claims = VerifyToken(token, key, now);
    ASSERT_TRUE(claims) << claims.error().text();
    EXPECT_EQ(claims->id, "abc123");
    EXPECT_EQ(claims->type, kAdminTokenType);
    EXPECT_EQ(claims->exp, kNow + 60);
  }
  EXPECT_FALSE(VerifyToken(token, key, kNow + 61));
}

TEST(Tokens, RefusesForgedTruncatedAndOtherKeyTokens) {
  const std::string key = TokenSigningKey("install-secret", "account-key");
  const std::string token = SignToken({"abc123", std::string(kUserTokenType), kNow + 60}, key);
  const auto dot = token.rfind('.');
  // A payload claiming another id, signed with nothing.
  const std::string other_payload =
      SignToken({"zzz999", std::string(kUserTokenType), kNow + 60}, "attacker");
  // Joins one token's header and payload to the other's signature. All three parts are well
  // formed, so the claims can be read and only the MAC comparison refuses it.
  const std::string spliced = other_payload.substr(0, other_payload.rfind('.')) + token.substr(dot);
  // Keeps the genuine payload but leaves the signature empty; the header comparison already turns
  // it away.
  const std::string alg_none = "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0" +
                               token.substr(token.find('.'), dot - token.find('.')) + ".";

  // Each case changes one thing about a token that verifies at `kNow`, so expiry cannot be what
  // refuses it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", key},
      {"not-a-token", key},
      {token.substr(0, token.size() - 1), key},  // truncated signature
      {token.substr(0, dot), key},               // no signature part
      {token + ".x", key},                       // four parts
      {spliced, key},                            // payload swapped under a real signature
      {alg_none, key},                           // unsigned algorithm
      {token, TokenSigningKey("install-secret", "new-key")},  // password changed: new token key
      {token, TokenSigningKey("other-secret", "account-key")},
      {token, ""},
  };
  for (const auto& [candidate, candidate_key] : cases) {
    EXPECT_FALSE(VerifyToken(candidate, candidate_key, kNow)) << candidate;
  }
}

TEST(Tokens, PeekReadsClaimsButVerifyDecides) {
  const std::string token = SignToken({"id1", "admin", kNow}, "k");
  const auto peeked = PeekTokenClaims(token);
  ASSERT_TRUE(peeked);
  EXPECT_EQ(peeked->id, "id1");
  // Has the right number of parts, but "a" is not the expected header.
  EXPECT_FALSE(PeekTokenClaims("a.b.c"));
}

TEST(Tokens, RandomKeysHaveTheLengthAndDiffer) {
  const std::string a = RandomKey(50);
  const std::string b = RandomKey(50);
  EXPECT_EQ(a.size(), 50u);
  EXPECT_NE(a, b);
  // The cast matters because `std::isalnum` is undefined for negative values other than EOF, which
  // a plain char can hold.
  for (char c : a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
}

}  // namespace
}  // namespace platform::host
