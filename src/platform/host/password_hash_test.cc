/*
 * Runs the hash round trip through libsodium itself: VerifyPassword must accept what HashPassword
 * made for the same password, and refuse other passwords and malformed hashes.
 */
#include "platform/host/password_hash.h"

#include <gtest/gtest.h>

namespace platform::host {
namespace {

TEST(PasswordHash, HashIsArgon2idSaltedAndVerifiesOnlyTheSamePassword) {
  const auto first = HashPassword("correct horse battery");
  const auto second = HashPassword("correct horse battery");
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(first->starts_with("$argon2id$"));
  EXPECT_EQ(first->find("correct horse"), std::string::npos);
  EXPECT_NE(*first, *second);  // a fresh salt each time

  EXPECT_TRUE(VerifyPassword(*first, "correct horse battery"));
  EXPECT_TRUE(VerifyPassword(*second, "correct horse battery"));
  // One character short, a trailing space and a changed capital are near misses that would match
  // if the password were trimmed or case-folded on the way.
  for (const char* wrong :
       {"", "correct horse batter", "correct horse battery ", "Correct horse battery"}) {
    EXPECT_FALSE(VerifyPassword(*first, wrong)) << wrong;
  }
}

TEST(PasswordHash, MalformedHashesNeverMatch) {
  const std::string too_long(1000, 'a');
  // The 1000 characters exceed crypto_pwhash_STRBYTES, so VerifyPassword returns before copying
  // into its fixed buffer; "plain-text" fits and is left to libsodium to refuse.
  for (const std::string& hash : {std::string(), std::string("plain-text"),
                                  std::string("$argon2id$v=19$m=1,t=1,p=1$x$y"), too_long}) {
    EXPECT_FALSE(VerifyPassword(hash, "plain-text")) << hash;
    EXPECT_FALSE(VerifyPassword(hash, "")) << hash;
  }
}

}  // namespace
}  // namespace platform::host
