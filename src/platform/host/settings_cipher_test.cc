/*
 * Checks that sealed text opens again only unchanged and under its own key, that bad input gives a
 * failed result, and that a key read from the environment stays out of error texts.
 */
#include "platform/host/settings_cipher.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace platform::host {
namespace {

const std::string kKey(32, 'k');

TEST(SettingsCipher, RoundTripsWithAFreshNonceEachTime) {
  for (const std::string& plain :
       {std::string(), std::string("{\"a\":1}"), std::string(1000, 'x')}) {
    auto first = Encipher(kKey, plain);
    auto second = Encipher(kKey, plain);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    // An empty string would be found at position 0 of any text, so that case looks for the byte
    // 0x01, which base64 cannot contain.
    EXPECT_EQ(first->find(plain.empty() ? "\x01" : plain), std::string::npos);
    auto back = Decipher(kKey, *first);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, plain);
  }
}

TEST(SettingsCipher, RejectsWrongKeysAndChangedTexts) {
  auto sealed = Encipher(kKey, "secret settings");
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(Decipher(std::string(32, 'j'), *sealed));
  std::string changed = *sealed;
  // Character 20 opens the sixth group of four, so it carries the top six bits of byte 15, the
  // fourth ciphertext byte after the 12-byte nonce.
  changed[20] = changed[20] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(Decipher(kKey, changed));
  EXPECT_FALSE(Decipher(kKey, "not base64!"));
  // Valid base64, but its 3 bytes cannot hold the 28 of nonce and tag.
  EXPECT_FALSE(Decipher(kKey, "AAAA"));
  // Padding alone, or more of it than base64 has, is refused rather than thrown on.
  for (const char* padded :
       {"====", "========", "A===", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA===="}) {
    EXPECT_FALSE(Decipher(kKey, padded)) << padded;
  }
  EXPECT_FALSE(Encipher("short", "x"));
}

TEST(SettingsCipher, KeyComesFromTheNamedVariable) {
  ::setenv("TOVRANE_TEST_KEY", kKey.c_str(), 1);
  auto key = CipherKeyFromEnv("TOVRANE_TEST_KEY");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, kKey);
  ::setenv("TOVRANE_TEST_KEY", "too short", 1);
  auto wrong = CipherKeyFromEnv("TOVRANE_TEST_KEY");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text().find("too short"), std::string::npos);  // never shows the key
  ::unsetenv("TOVRANE_TEST_KEY");
  EXPECT_FALSE(CipherKeyFromEnv("TOVRANE_TEST_KEY"));
}

}  // namespace
}  // namespace platform::host
