#include "platform/http/content/byte_ranges.h"

#include <charconv>
#include <limits>

namespace platform::http {
namespace {

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A decimal number of digits only (no sign), that fits 63 bits.
bool ParseCount(std::string_view text, std::uint64_t* value) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size() &&
         *value <= static_cast<std::uint64_t>(INT64_MAX);
}

}  // namespace

RangeRequest ParseByteRanges(std::string_view header, std::uint64_t size) {
  RangeRequest request;
  if (header.empty()) return request;
  constexpr std::string_view kPrefix = "bytes=";
  const auto malformed = [] {
    RangeRequest bad;
    bad.outcome = RangeRequest::Outcome::kMalformed;
    return bad;
  };
  if (header.substr(0, kPrefix.size()) != kPrefix) return malformed();
  bool some_without_overlap = false;
  std::string_view rest = header.substr(kPrefix.size());
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view piece = TrimBlanks(rest.substr(0, comma));
    if (!piece.empty()) {
      const std::size_t dash = piece.find('-');
      if (dash == std::string_view::npos) return malformed();
      std::string_view first = TrimBlanks(piece.substr(0, dash));
      std::string_view last = TrimBlanks(piece.substr(dash + 1));
      ByteRange range;
      if (first.empty()) {
        // A suffix: the last N bytes.
        std::uint64_t suffix = 0;
        if (!ParseCount(last, &suffix)) return malformed();
        if (suffix == 0 || size == 0) {
          // No byte to give: "-0", or any suffix of an empty representation. Left in as a
          // zero-length range it would claim a 206 for the bytes 0 to -1.
          some_without_overlap = true;
        } else {
          if (suffix > size) suffix = size;
          range.start = size - suffix;
          range.length = size - range.start;
          request.ranges.push_back(range);
        }
      } else {
        std::uint64_t start = 0;
        if (!ParseCount(first, &start)) return malformed();
        if (start >= size) {
          some_without_overlap = true;
        } else {
          range.start = start;
          if (last.empty()) {
            range.length = size - start;
          } else {
            std::uint64_t end = 0;
            if (!ParseCount(last, &end) || start > end) return malformed();
            if (end >= size) end = size - 1;
            range.length = end - start + 1;
          }
          request.ranges.push_back(range);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (some_without_overlap && request.ranges.empty()) {
    request.outcome = RangeRequest::Outcome::kNoOverlap;
  }
  return request;
}

std::uint64_t TotalLength(const std::vector<ByteRange>& ranges) {
  std::uint64_t total = 0;
  for (const ByteRange& range : ranges) {
    // The ranges of a file of exabytes (sparse, on tmpfs) can add up past 64 bits; wrapped round,
    // their total would pass for a small one and the answer's length would not be what is sent.
    if (range.length > std::numeric_limits<std::uint64_t>::max() - total) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    total += range.length;
  }
  return total;
}

}  // namespace platform::http
