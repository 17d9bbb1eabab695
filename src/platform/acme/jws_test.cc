#include "platform/acme/jws.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/rsa.h>

#include <boost/json/parse.hpp>

namespace platform::acme {
namespace {

std::string FromBase64Url(std::string_view text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    bits = (bits << 6) | static_cast<unsigned>(kAlphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

// Checks a raw r||s ES256 signature of `data` with `key`'s public half.
bool VerifyEs256(EVP_PKEY* key, std::string_view data, std::string_view raw) {
  if (raw.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int der_size = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, der, static_cast<std::size_t>(der_size),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

TEST(Base64Url, EncodesWithoutPaddingInTheUrlAlphabet) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},        {"f", "Zg"},        {"fo", "Zm8"},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {std::string("\xfb\xff\xfe", 3), "-__-"},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Url(c.in), c.out) << c.in;
}

TEST(AccountKey, SurvivesAPemRoundTripAndOtherKeysAreRefused) {
  Result<Key> key = NewP256Key();
  ASSERT_TRUE(key);
  Result<std::string> pem = KeyToPem(key->get());
  ASSERT_TRUE(pem);
  Result<Key> again = P256KeyFromPem(*pem);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*JwkThumbprint(key->get()), *JwkThumbprint(again->get()));

  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  ASSERT_NE(rsa, nullptr);
  Result<std::string> rsa_pem = KeyToPem(rsa);
  EVP_PKEY_free(rsa);
  EXPECT_FALSE(P256KeyFromPem(*rsa_pem));
  EXPECT_FALSE(
      P256KeyFromPem("-----BEGIN PRIVATE KEY-----\nnonsense\n-----END PRIVATE KEY-----\n"));
}

TEST(SignRequest, CarriesTheHeaderTheAuthorityChecksAndAVerifiableSignature) {
  Key key = *NewP256Key();
  for (const std::string kid : {"", "https://ca.test/acct/7"}) {
    for (const std::string payload : {"", R"({"termsOfServiceAgreed":true})"}) {
      Result<std::string> jws =
          SignRequest(key.get(), kid, "nonce-1", "https://ca.test/x", payload);
      ASSERT_TRUE(jws);
      const boost::json::object body = boost::json::parse(*jws).as_object();
      const std::string protected64(body.at("protected").as_string());
      const std::string payload64(body.at("payload").as_string());
      const boost::json::object header = boost::json::parse(FromBase64Url(protected64)).as_object();
      EXPECT_EQ(header.at("alg"), "ES256");
      EXPECT_EQ(header.at("nonce"), "nonce-1");
      EXPECT_EQ(header.at("url"), "https://ca.test/x");
      if (kid.empty()) {
        EXPECT_FALSE(header.contains("kid"));
        EXPECT_EQ(header.at("jwk").at("crv"), "P-256");
        EXPECT_EQ(header.at("jwk").at("kty"), "EC");
        EXPECT_EQ(FromBase64Url(header.at("jwk").at("x").as_string()).size(), 32u);
      } else {
        EXPECT_EQ(header.at("kid").as_string(), kid);
        EXPECT_FALSE(header.contains("jwk"));
      }
      EXPECT_EQ(FromBase64Url(payload64), payload);  // POST-as-GET: an empty payload
      const std::string signature = FromBase64Url(body.at("signature").as_string());
      EXPECT_TRUE(VerifyEs256(key.get(), protected64 + "." + payload64, signature));
      EXPECT_FALSE(VerifyEs256(key.get(), protected64 + ".x" + payload64, signature));
    }
  }
}

TEST(JwkThumbprint, IsTheBase64UrlSha256OfTheCanonicalJwk) {
  Key key = *NewP256Key();
  const std::string jwk = *PublicJwk(key.get());
  EXPECT_EQ(jwk.rfind(R"({"crv":"P-256","kty":"EC","x":")", 0), 0u);
  EXPECT_EQ(jwk.find(' '), std::string::npos);
  EXPECT_EQ(JwkThumbprint(key.get())->size(), 43u);  // 32 bytes without padding
}

}  // namespace
}  // namespace platform::acme
