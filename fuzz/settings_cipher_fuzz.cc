// Deciphers arbitrary stored texts (the settings row can be changed outside the process) and
// checks that enciphering arbitrary plain texts round-trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/host/settings_cipher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)platform::host::Decipher(kKey, text);
  // A key of the wrong length fails instead of reading past it.
  (void)platform::host::Decipher(text.substr(0, 31), text);
  const auto sealed = platform::host::Encipher(kKey, text);
  if (!sealed) std::abort();
  const auto opened = platform::host::Decipher(kKey, *sealed);
  if (!opened || *opened != text) std::abort();
  return 0;
}
