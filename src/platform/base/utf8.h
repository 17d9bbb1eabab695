#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// One code point read from UTF-8: its value and byte length, or kInvalidRune with length 1 when
// the bytes at that place are not a valid, shortest-form encoding of a scalar value.
struct Utf8Rune {
  char32_t value;
  std::size_t length;
};
inline constexpr char32_t kInvalidRune = 0xFFFFFFFF;

// Reads the code point that starts at `text[pos]` (pos < text.size()).
Utf8Rune DecodeUtf8(std::string_view text, std::size_t pos);

// Returns `text` with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view text);

// Returns true when `text` is valid UTF-8 (shortest forms of scalar values only).
bool IsValidUtf8(std::string_view text);

}  // namespace platform
