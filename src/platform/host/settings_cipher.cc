/*
 * Turns the settings document into base64 text sealed with AES-256-GCM, and back. Settings gets
 * the key from CipherKeyFromEnv, then hands it to Encipher when saving or to Decipher when
 * loading. Under the base64 lie nonce, ciphertext and tag in that order, so reading a stored text
 * takes only the key. No state is kept between calls.
 */
#include "platform/host/settings_cipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace platform::host {
namespace {

constexpr std::size_t kKeyBytes = 32;
// EVP assumes a 12-byte nonce for GCM, so neither direction sets the length. The stored text
// records no sizes: changing one here makes saved settings unreadable.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* Bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

std::string Base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // appends: 28 bytes need 41, n is 40, and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), Bytes(bytes),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> Unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return Fail(Error::Plain("settings cipher: malformed text"));
  std::string out(3 * (text.size() / 4) + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), Bytes(text),
                                static_cast<int>(text.size()));
  if (n < 0) return Fail(Error::Plain("settings cipher: malformed text"));
  // EVP_DecodeBlock counts the padding as zero bytes. Base64 pads with at most two "="; a text
  // with more (or only padding) is not one that Encipher made.
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // "QQ==" gives n = 3 and two padding characters, which leaves the single byte "A".
  const std::size_t size = static_cast<std::size_t>(n);
  if (padding > 2 || padding > size) return Fail(Error::Plain("settings cipher: malformed text"));
  out.resize(size - padding);
  return out;
}

// OpenSSL takes the key as a bare pointer and reads 32 bytes from it, so a shorter key would be
// read past its end.
Status CheckKey(std::string_view key) {
  if (key.size() != kKeyBytes) {
    return Fail(Error::Plain("settings cipher: the key must be 32 bytes"));
  }
  return {};
}

}  // namespace

Result<std::string> CipherKeyFromEnv(const std::string& env_name) {
  const char* value = std::getenv(env_name.c_str());
  if (value == nullptr || *value == '\0') {
    return Fail(Error::Plain("the encryption key variable " + env_name + " is not set"));
  }
  // The variable's characters are the key itself, with no decoding: 64 hex digits are refused as
  // 64 bytes.
  const std::string key(value);
  if (key.size() != kKeyBytes) {
    return Fail(Error::Plain("the encryption key in " + env_name + " must be 32 bytes, not " +
                             std::to_string(key.size())));
  }
  return key;
}

Result<std::string> Encipher(std::string_view key, std::string_view plain) {
  if (auto checked = CheckKey(key); !checked) return Fail(checked.error());
  std::string sealed(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  // Drawn anew for each call, since GCM loses its secrecy and authentication when a nonce repeats
  // under one key. It is written straight to the front of the output, where Decipher looks for it.
  if (RAND_bytes(out, kNonceBytes) != 1) {
    return Fail(Error::Plain("settings cipher: no random nonce"));
  }
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0;
  int tail = 0;
  // The tag exists only after EncryptFinal, so the order of this chain matters. GCM ciphertext is
  // as long as its plaintext, which puts the tag at nonce + plain.size().
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), out) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out + kNonceBytes, &n, Bytes(plain),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + kNonceBytes + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                          out + kNonceBytes + plain.size()) != 1) {
    return Fail(Error::Plain("settings cipher: enciphering failed"));
  }
  return Base64(sealed);
}

Result<std::string> Decipher(std::string_view key, std::string_view sealed_text) {
  if (auto checked = CheckKey(key); !checked) return Fail(checked.error());
  auto sealed = Unbase64(sealed_text);
  if (!sealed) return Fail(sealed.error());
  // Exactly 28 bytes is a sealed empty text; with fewer, the unsigned subtraction for the body
  // would wrap round.
  if (sealed->size() < kNonceBytes + kTagBytes) {
    return Fail(Error::Plain("settings cipher: the text is too short"));
  }
  const auto* in = Bytes(*sealed);
  const std::size_t body = sealed->size() - kNonceBytes - kTagBytes;
  std::string plain(body, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // Copied because the ctrl call takes a non-const pointer.
  std::vector<unsigned char> tag(in + kNonceBytes + body, in + sealed->size());
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0;
  int tail = 0;
  // DecryptUpdate writes plaintext before anything is authenticated. DecryptFinal compares the
  // tag, which must be set by then, and the plaintext is returned only once that succeeds.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), in) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &n, in + kNonceBytes, static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + n, &tail) != 1) {
    return Fail(Error::Plain("settings cipher: the text does not authenticate under the key"));
  }
  return plain;
}

}  // namespace platform::host
