/*
 * Decodes UTF-8 one code point at a time, and builds the validity check and the replacement of bad
 * bytes on that decoder. Both loops advance by the length it returns, which is at least 1, so they
 * end on any input. A failed decode consumes one byte, so a valid character right after a broken
 * one is still found.
 */
#include "platform/base/utf8.h"

namespace platform {

Utf8Rune DecodeUtf8(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1};
  std::size_t length = 0;
  char32_t value = 0;
  // The second byte's range also rules out overlong forms, surrogates and values past U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  // C0 and C1 are left out: they could only start overlong forms of values below 0x80.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    value = b0 & 0x0F;
    // E0 followed by less than A0 would give a value below 0x800, which fits in two bytes.
    if (b0 == 0xE0) low = 0xA0;
    // ED A0 would begin the surrogates at U+D800.
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return {kInvalidRune, 1};
  }
  if (pos + length > text.size()) return {kInvalidRune, 1};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(pos + i);
    if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return {kInvalidRune, 1};
    // Each further byte adds six bits: C3 A9 starts with 3, and 3 << 6 | 0x29 is 0xE9.
    value = (value << 6) | (b & 0x3F);
  }
  return {value, length};
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t valid_from = 0;  // text[valid_from, pos) is valid and not yet in `out`
  for (std::size_t pos = 0; pos < text.size();) {
    // ASCII bytes just extend the pending run, which is copied in one piece later.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Utf8Rune rune = DecodeUtf8(text, pos);
    if (rune.value == kInvalidRune) {
      out.append(text.substr(valid_from, pos - valid_from));
      out += "\xEF\xBF\xBD";
      valid_from = pos + rune.length;
    }
    pos += rune.length;
  }
  out.append(text.substr(valid_from));
  return out;
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Rune rune = DecodeUtf8(text, pos);
    if (rune.value == kInvalidRune) return false;
    pos += rune.length;
  }
  return true;
}

}  // namespace platform
