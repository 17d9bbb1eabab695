#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace platform::http {

// One satisfiable run of bytes of a representation.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// What a Range header asks of a representation of a given size.
struct RangeRequest {
  enum class Outcome {
    kRanges,     // `ranges` holds the satisfiable ranges, in the order asked
    kMalformed,  // not a "bytes=" list that can be read
    kNoOverlap,  // readable, but no range overlaps the representation
  };
  Outcome outcome = Outcome::kRanges;
  std::vector<ByteRange> ranges;
};

// Reads a Range header value ("bytes=0-0,5-,-20") against a representation of `size` bytes.
// Ranges that start beyond the end are left out; an end beyond the last byte is cut to it; a
// suffix range longer than the representation takes all of it, and one of no bytes ("-0", or
// any suffix of an empty representation) is left out like a range beyond the end. An empty
// header asks nothing.
RangeRequest ParseByteRanges(std::string_view header, std::uint64_t size);

// The number of bytes that `ranges` cover together; the largest uint64 when that does not fit.
std::uint64_t TotalLength(const std::vector<ByteRange>& ranges);

}  // namespace platform::http
