#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::store {

inline constexpr std::string_view kRecordIdAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::size_t kRecordIdLength = 15;

// Returns `length` characters, each drawn uniformly from kRecordIdAlphabet by OpenSSL's
// cryptographically secure generator. Fails only when that generator cannot produce bytes.
[[nodiscard]] Result<std::string> NewRecordId(std::size_t length = kRecordIdLength);

}  // namespace platform::store
