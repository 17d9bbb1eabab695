/*
 * Turns a Boost.JSON value into text by walking it recursively and appending to a single output
 * string. Scalars are written directly, doubles go through their own formatter, and strings and
 * object keys share one escaping routine. That routine copies valid UTF-8 through, but rewrites
 * characters that matter to HTML or JavaScript, so the text can also stand inside a script.
 * Compact and pretty output take the same walk and differ only in the white space added.
 */
#include "platform/http/json_answer.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <charconv>
#include <cmath>

#include "platform/base/utf8.h"

namespace platform::http {

namespace {

namespace json = boost::json;

void AppendDouble(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  const double magnitude = std::fabs(x);
  // Zero is excluded because it lies below 1e-6 and would otherwise come out as 0e+00. The bounds
  // are uneven: 1e-6 itself is still written plainly, 1e21 already with an exponent.
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  // Ample for both forms: plain notation is limited to magnitudes from 1e-6 to below 1e21, so
  // neither form needs more than about 25 characters.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, x,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t n = text.size();
  // A negative exponent loses its leading zero: 1e-07 is written 1e-7.
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    out.append(text.substr(0, n - 2));
    out += text[n - 1];
    return;
  }
  // Longer exponents arrive here whole: in 1e-10 the character after the minus sign is 1, not 0.
  // Positive exponents start at 21, so they have no leading zero to drop.
  out.append(text);
}

void AppendNewline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// `depth` is the level of the value's own closing bracket; its children are written one level
// deeper. The recursion goes as deep as the value is nested.
void AppendValue(std::string& out, const json::value& value, bool pretty, int depth) {
  switch (value.kind()) {
    case json::kind::null:
      out += "null";
      break;
    case json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      break;
    case json::kind::int64:
      out += std::to_string(value.get_int64());
      break;
    case json::kind::uint64:
      out += std::to_string(value.get_uint64());
      break;
    case json::kind::double_:
      AppendDouble(out, value.get_double());
      break;
    case json::kind::string: {
      const json::string& s = value.get_string();
      AppendJsonString(out, std::string_view(s.data(), s.size()));
      break;
    }
    case json::kind::array: {
      const json::array& array = value.get_array();
      out += '[';
      bool first = true;
      for (const json::value& element : array) {
        if (!first) out += ',';
        first = false;
        if (pretty) AppendNewline(out, depth + 1);
        AppendValue(out, element, pretty, depth + 1);
      }
      // Skipped when empty, so that the brackets stay together as "[]" even in pretty output.
      if (pretty && !array.empty()) AppendNewline(out, depth);
      out += ']';
      break;
    }
    case json::kind::object: {
      const json::object& object = value.get_object();
      out += '{';
      bool first = true;
      for (const json::key_value_pair& member : object) {
        if (!first) out += ',';
        first = false;
        if (pretty) AppendNewline(out, depth + 1);
        AppendJsonString(out, std::string_view(member.key().data(), member.key().size()));
        out += pretty ? ": " : ":";
        AppendValue(out, member.value(), pretty, depth + 1);
      }
      if (pretty && !object.empty()) AppendNewline(out, depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const Utf8Rune rune = DecodeUtf8(text, i);
    // An invalid sequence advances by one byte, whatever length the decoder reports, and decoding
    // starts again at the next byte. So C0 AF yields two replacements, and a valid character after
    // a bad byte is not swallowed.
    const std::size_t len = rune.value == kInvalidRune ? 0 : rune.length;
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript: E2 80 A8 and E2 80 A9.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      // The mask 0xFE clears the lowest bit, so A8 and A9 both pass the test above; the last byte
      // then decides between them.
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

std::string EscapeJsonString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendJsonString(out, text);
  return out;
}

std::string WriteJson(const boost::json::value& value, bool pretty) {
  std::string out;
  AppendValue(out, value, pretty, 0);
  return out;
}

}  // namespace platform::http
