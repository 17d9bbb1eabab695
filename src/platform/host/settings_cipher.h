#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::host {

// AES-256-GCM for the stored settings. A sealed text is base64 of a random 12-byte nonce, the
// ciphertext and the 16-byte tag, so that it fits a text column.

// Returns the key held by the environment variable `env_name`. Fails when the variable is unset
// or empty, or its value is not exactly 32 bytes. The key is never part of a failure text.
[[nodiscard]] Result<std::string> CipherKeyFromEnv(const std::string& env_name);

// Enciphers `plain` under `key` (32 bytes) with a fresh random nonce.
[[nodiscard]] Result<std::string> Encipher(std::string_view key, std::string_view plain);

// Deciphers a text made by Encipher. Fails when it is not base64, too short, or does not
// authenticate under `key` (a wrong key or a changed text).
[[nodiscard]] Result<std::string> Decipher(std::string_view key, std::string_view sealed);

}  // namespace platform::host
