// Reads arbitrary Range headers against representations of arbitrary sizes: every range it
// hands back must lie inside the representation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/http/content/byte_ranges.h"

using namespace platform::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the size: small ones, the edges of 64 bits, or eight more bytes.
  if (size == 0) return 0;
  std::uint64_t length = 0;
  const std::uint8_t pick = data[0];
  ++data;
  --size;
  if (pick < 200) {
    length = pick;
  } else if (pick < 220) {
    length = UINT64_MAX - (pick - 200);
  } else if (size >= 8) {
    std::memcpy(&length, data, 8);
    data += 8;
    size -= 8;
  }
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  const RangeRequest request = ParseByteRanges(header, length);

  if (request.outcome != RangeRequest::Outcome::kRanges && !request.ranges.empty()) std::abort();
  for (const ByteRange& range : request.ranges) {
    if (range.length == 0) std::abort();
    if (range.start >= length) std::abort();
    if (range.length > length - range.start) std::abort();
  }
  (void)TotalLength(request.ranges);
  return 0;
}
