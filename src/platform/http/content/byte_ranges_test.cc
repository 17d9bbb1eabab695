/*
 * Runs Range headers through ParseByteRanges for files of a given size and adds up the lengths
 * that come back. A table pairs each header with the expected outcome and, where ranges are
 * expected, their starts and lengths. A second test passes parsed ranges straight into
 * TotalLength, with sums that no 64-bit integer can hold.
 */
#include "platform/http/content/byte_ranges.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

using Outcome = RangeRequest::Outcome;

struct RangeCase {
  const char* header;
  std::uint64_t size;
  Outcome outcome;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // start, length
};

TEST(ParseByteRanges, Cases) {
  const RangeCase cases[] = {
      {"", 10, Outcome::kRanges, {}},
      {"bytes=0-0", 10, Outcome::kRanges, {{0, 1}}},
      {"bytes=2-", 10, Outcome::kRanges, {{2, 8}}},
      {"bytes=-3", 10, Outcome::kRanges, {{7, 3}}},
      {"bytes=-30", 10, Outcome::kRanges, {{0, 10}}},
      {"bytes=5-100", 10, Outcome::kRanges, {{5, 5}}},
      {"bytes= 0-1 , 4-5", 10, Outcome::kRanges, {{0, 2}, {4, 2}}},
      {"bytes=0-1,,", 10, Outcome::kRanges, {{0, 2}}},
      {"bytes=20-30,0-0", 10, Outcome::kRanges, {{0, 1}}},
      {"bytes=10-", 10, Outcome::kNoOverlap, {}},
      {"bytes=0-0", 0, Outcome::kNoOverlap, {}},
      {"bytes=-1", 0, Outcome::kNoOverlap, {}},
      {"bytes=-0", 10, Outcome::kNoOverlap, {}},
      {"bytes=-0,2-2", 10, Outcome::kRanges, {{2, 1}}},
      {"items=0-1", 10, Outcome::kMalformed, {}},
      {"bytes=1", 10, Outcome::kMalformed, {}},
      {"bytes=5-2", 10, Outcome::kMalformed, {}},
      {"bytes=-", 10, Outcome::kMalformed, {}},
      {"bytes=--1", 10, Outcome::kMalformed, {}},
      {"bytes=+1-2", 10, Outcome::kMalformed, {}},
      {"bytes=0-99999999999999999999", 10, Outcome::kMalformed, {}},
  };
  for (const RangeCase& c : cases) {
    RangeRequest got = ParseByteRanges(c.header, c.size);
    EXPECT_EQ(got.outcome, c.outcome) << c.header;
    // The expected list is compared for kRanges alone; for the other outcomes the table leaves it
    // empty and the test does not look at got.ranges.
    if (c.outcome != Outcome::kRanges) continue;
    // Stops the test on a size mismatch, so that the loop below cannot index past the end of
    // got.ranges.
    ASSERT_EQ(got.ranges.size(), c.ranges.size()) << c.header;
    for (std::size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_EQ(got.ranges[i].start, c.ranges[i].first) << c.header;
      EXPECT_EQ(got.ranges[i].length, c.ranges[i].second) << c.header;
    }
  }
}

// Four ranges of 2^62 bytes make 2^64, which wraps to 0. The second case makes 3 * 2^63 - 4, which
// wraps to 2^63 - 4, just under the size of 2^63 - 1. Either wrapped sum would pass for one that
// fits the file.
TEST(TotalLength, ASumPastSixtyFourBitsStaysLargerThanTheFile) {
  // Sparse files of these sizes fit on tmpfs.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"bytes=0-,0-,0-,0-", std::uint64_t{1} << 62},
      {"bytes=0-,0-,1-", static_cast<std::uint64_t>(INT64_MAX)},
  };
  for (const auto& [header, size] : cases) {
    EXPECT_GT(TotalLength(ParseByteRanges(header, size).ranges), size) << header;
  }
}

}  // namespace
}  // namespace platform::http
