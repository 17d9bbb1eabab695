/*
 * Tests the parts of the administrator code that need no database: the email check, the credential
 * limits and the JSON form. Lookups and writes to the table are not exercised here.
 */
#include "platform/host/admins.h"

#include <gtest/gtest.h>

namespace platform::host {
namespace {

TEST(Admins, EmailCheckAcceptsPlainAddressesOnly) {
  for (const char* good : {"a@b.co", "first.last+tag@example.com", "x_y@sub.example.org"}) {
    EXPECT_TRUE(IsValidEmail(good)) << good;
  }
  // Each entry breaks one rule or sits at its edge, such as a missing dot, an empty label, a
  // second "@", or a trailing newline that is easily carried over from pasted input.
  for (const char* bad : {"", "plain", "@example.com", "a@", "a@b", "a@.com", "a@b.", "a@b..com",
                          "a@@b.com", "a b@c.com", "a@b.com\n", "\"a\"@b.com", "a@b.com;x"}) {
    EXPECT_FALSE(IsValidEmail(bad)) << bad;
  }
  // 250 letters plus the 6 of "@b.com" make 256, over the limit of 254, though the address is
  // otherwise well formed.
  EXPECT_FALSE(IsValidEmail(std::string(250, 'a') + "@b.com"));
}

TEST(Admins, CredentialsNeedAnEmailAndTenToTwoHundredFiftySixCharacters) {
  EXPECT_TRUE(CheckCredentials("a@b.co", std::string(10, 'x')));
  EXPECT_TRUE(CheckCredentials("a@b.co", std::string(256, 'x')));
  // The lengths 9 and 257 lie one outside the limits accepted above.
  for (const auto& [email, password] :
       std::vector<std::pair<std::string, std::string>>{{"a@b.co", std::string(9, 'x')},
                                                        {"a@b.co", std::string(257, 'x')},
                                                        {"nope", std::string(10, 'x')}}) {
    const auto checked = CheckCredentials(email, password);
    ASSERT_FALSE(checked) << email;
    ASSERT_NE(checked.error().Find(ErrorKind::kApiAnswer), nullptr);
    EXPECT_EQ(checked.error().status(), 400);
  }
}

// A sign-in reads both from a JSON body, which holds UTF-8 only: an account made from other bytes
// (the admin command takes them as the shell passes them) could never sign in.
TEST(Admins, CredentialsMustBeUtf8) {
  EXPECT_TRUE(CheckCredentials("caf\xC3\xA9@b.co", "p\xC3\xA4ssword-123"));
  // The bad bytes are a lead byte without its continuation bytes, an encoded surrogate (U+D800), a
  // lead byte followed by a plain letter, and a sequence cut off at the end.
  for (const auto& [email, password] : std::vector<std::pair<std::string, std::string>>{
           {"caf\xE9@b.co", "password-123"},
           {"a\xED\xA0\x80@b.co", "password-123"},
           {"a@b.co", "p\xE4ssword-123"},
           {"a@b.co", "password-123\xC3"}}) {
    const auto checked = CheckCredentials(email, password);
    ASSERT_FALSE(checked) << email << " " << password;
    EXPECT_EQ(checked.error().status(), 400);
  }
}

TEST(Admins, JsonNeverHoldsTheHashOrTokenKey) {
  const Admin admin{"id1", "a@b.co", "$argon2id$secret-hash", "secret-key", "c", "u"};
  const auto json = AdminJson(admin);
  // The exact count makes the test fail for any member added to the answer, not just for the two
  // named below.
  EXPECT_EQ(json.size(), 4u);
  EXPECT_FALSE(json.contains("passwordHash"));
  EXPECT_FALSE(json.contains("tokenKey"));
  EXPECT_EQ(json.at("email").as_string(), "a@b.co");
}

}  // namespace
}  // namespace platform::host
