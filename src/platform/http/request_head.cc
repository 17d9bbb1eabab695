#include "platform/http/request_head.h"

#include <algorithm>

namespace platform::http {

std::size_t LeadingEmptyLines(std::string_view data) {
  std::size_t n = 0;
  while (data.substr(n, 2) == "\r\n") n += 2;
  return n;
}

std::size_t HeaderEnd(std::string_view data, std::size_t scanned) {
  const std::size_t from = scanned >= 3 ? scanned - 3 : 0;
  const std::size_t crlf = data.find("\r\n\r\n", from);
  const std::size_t lf = data.find("\n\n", from);
  std::size_t end = std::string_view::npos;
  if (crlf != std::string_view::npos) end = crlf + 4;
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

}  // namespace platform::http
