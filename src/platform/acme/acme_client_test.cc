/*
 * Checks two free functions of the ACME client without any network: the reading of Retry-After
 * against a fixed clock, and the certificate request, which is decoded again with OpenSSL to see
 * its signature and its one DNS name.
 */
#include "platform/acme/acme_client.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace platform::acme {
namespace {

TEST(ParseRetryAfter, ReadsSecondsAndHttpDates) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto now = std::chrono::system_clock::from_time_t(784111777);
  // An empty optional means no wait could be read, which differs from a wait of zero. With now at
  // 08:49:37, the date 08:50:07 gives 30.
  const struct {
    const char* value;
    std::optional<long> seconds;
  } cases[] = {
      {"", std::nullopt},
      {"7", 7},
      {"0", 0},
      {"Sun, 06 Nov 1994 08:50:07 GMT", 30},
      {"Sun, 06 Nov 1994 08:40:00 GMT", 0},  // already past: no wait
      {"soon", std::nullopt},
      {"-5", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto wait = ParseRetryAfter(c.value, now);
    ASSERT_EQ(wait.has_value(), c.seconds.has_value()) << c.value;
    if (wait) {
      EXPECT_EQ(wait->count(), *c.seconds) << c.value;
    }
  }
}

TEST(MakeCsr, NamesTheHostAndIsSignedByTheCertificateKey) {
  Key key = *NewP256Key();
  Result<std::string> der = MakeCsr(key.get(), "test.example");
  ASSERT_TRUE(der) << der.error().text();
  // d2i_X509_REQ moves the pointer it is given past what it read, so it gets this separate copy.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(X509_REQ_verify(req, key.get()), 1);
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(req);
  bool found = false;
  // A request without extensions runs no round, and `found` then fails the test.
  for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(extensions, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name) continue;
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
    ASSERT_EQ(name->type, GEN_DNS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName))),
              "test.example");
    GENERAL_NAMES_free(names);
    found = true;
  }
  // X509_REQ_get_extensions returns a stack the caller owns, so it is freed apart from the
  // request.
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  X509_REQ_free(req);
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace platform::acme
