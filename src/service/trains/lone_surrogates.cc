#include "service/trains/lone_surrogates.h"

#include "platform/base/hex_digit.h"

namespace service::trains {
namespace {

// The value of the escape "\uXXXX" at `text[pos]`, or -1 when there is none there.
int EscapedUnit(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  int value = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int digit = platform::HexDigitValue(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

bool IsHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::optional<std::string> ReplaceLoneSurrogates(std::string_view body) {
  if (body.find("\\u") == std::string_view::npos) return std::nullopt;
  std::string out;
  bool changed = false;
  bool in_string = false;
  std::size_t copied = 0;  // body[copied..] is not yet in `out`
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (!in_string) {
      in_string = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    const int unit = EscapedUnit(body, i);
    if (unit < 0) {
      i += 2;  // \" \\ and the other short escapes; a malformed one is the parser's to refuse
      continue;
    }
    if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedUnit(body, i + 6))) {
      i += 12;
      continue;
    }
    if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      out.append(body.substr(copied, i - copied));
      out += "\\ufffd";
      changed = true;
      copied = i + 6;
    }
    i += 6;
  }
  if (!changed) return std::nullopt;
  out.append(body.substr(copied));
  return out;
}

}  // namespace service::trains
