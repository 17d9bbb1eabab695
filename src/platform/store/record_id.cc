#include "platform/store/record_id.h"

#include <openssl/rand.h>

#include <array>

namespace platform::store {

Result<std::string> NewRecordId(std::size_t length) {
  // Bytes at or above the largest multiple of the alphabet's size are thrown away, so that every
  // character is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kRecordIdAlphabet.size();
  std::string id;
  id.reserve(length);
  std::array<unsigned char, 32> bytes{};
  while (id.size() < length) {
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
      return Fail(Error::Plain("cannot generate a random record id"));
    }
    for (unsigned char b : bytes) {
      if (b >= kLimit) continue;
      id.push_back(kRecordIdAlphabet[b % kRecordIdAlphabet.size()]);
      if (id.size() == length) break;
    }
  }
  return id;
}

}  // namespace platform::store
