/*
 * Scans raw request bytes in place for the header's end and for content to refuse. Progress
 * between reads belongs to the caller: HeaderEnd takes the size already searched and
 * HeaderBytesRefused advances `checked`, so both can resume as the same data grows. The line
 * checks look for LF alone, so they treat CRLF and bare line ends alike.
 */
#include "platform/http/request_head.h"

#include <algorithm>

namespace platform::http {

std::size_t LeadingEmptyLines(std::string_view data) {
  std::size_t n = 0;
  while (data.substr(n, 2) == "\r\n") n += 2;
  return n;
}

std::size_t HeaderEnd(std::string_view data, std::size_t scanned) {
  // Up to three bytes of a split "\r\n\r\n" may lie in the searched part: with 20 scanned, the
  // search restarts at 17.
  const std::size_t from = scanned >= 3 ? scanned - 3 : 0;
  const std::size_t crlf = data.find("\r\n\r\n", from);
  const std::size_t lf = data.find("\n\n", from);
  std::size_t end = std::string_view::npos;
  if (crlf != std::string_view::npos) end = crlf + 4;
  // The earlier end wins; npos is the largest size_t, so min also works when no CRLF end was
  // found.
  if (lf != std::string_view::npos) end = std::min(end, lf + 2);
  return end;
}

bool HasOverlongField(std::string_view header) {
  const std::size_t first_end = header.find('\n');
  if (first_end == std::string_view::npos) return false;
  std::size_t at = first_end + 1;
  while (at < header.size()) {
    std::size_t end = header.find('\n', at);
    if (end == std::string_view::npos) end = header.size();
    if (end - at > kMaxHeaderLine) return true;
    at = end + 1;
  }
  return false;
}

bool HasFoldedLine(std::string_view header) {
  return header.find("\n ") != std::string_view::npos ||
         header.find("\n\t") != std::string_view::npos;
}

bool HeaderBytesRefused(std::string_view data, std::size_t& checked) {
  for (; checked < data.size(); ++checked) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters.
    const auto c = static_cast<unsigned char>(data[checked]);
    if (c == '\r') {
      if (checked + 1 == data.size()) return false;  // looked at again with the next bytes
      if (data[checked + 1] != '\n') return true;
      ++checked;  // the pair's LF
      continue;
    }
    if (c == '\n' || (c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The characters of a URI's host name besides escapes: unreserved and sub-delims.
bool IsHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

}  // namespace

bool IsHostFieldValue(std::string_view value) {
  std::size_t at = 0;
  if (value.starts_with("[")) {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : value.substr(1, close - 1)) {
      if (!IsHostNameChar(c) && c != ':') return false;
    }
    at = close + 1;
  } else {
    while (at < value.size() && value[at] != ':') {
      if (value[at] == '%') {
        // Both digits must exist: "a%4" has size 3 and its "%" at 1, so 3 >= 3 refuses it.
        if (at + 2 >= value.size() || !IsHexDigit(value[at + 1]) || !IsHexDigit(value[at + 2]))
          return false;
        at += 3;
      } else if (IsHostNameChar(value[at])) {
        ++at;
      } else {
        return false;
      }
    }
  }
  if (at == value.size()) return true;
  if (value[at] != ':') return false;
  // No digits after the colon also passes, since all_of holds for an empty range.
  return std::all_of(value.begin() + static_cast<std::ptrdiff_t>(at) + 1, value.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace platform::http
