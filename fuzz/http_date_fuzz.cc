// Parses arbitrary texts as HTTP dates, and checks that any instant printed in the IMF-fixdate and
// asctime forms reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/http/content/http_date.h"

using platform::http::ParseHttpDate;

namespace {

// Prints `seconds` with strftime's `format` and checks that it parses back to `seconds`.
void CheckRoundTrip(std::int64_t seconds, const char* format) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (gmtime_r(&t, &parts) == nullptr) return;
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, format, &parts);
  if (n == 0) return;
  const auto parsed = ParseHttpDate(std::string_view(text, n));
  if (!parsed || *parsed != seconds) {
    std::fprintf(stderr, "http_date_fuzz: \"%s\" read as %lld, not %lld\n", text,
                 parsed ? static_cast<long long>(*parsed) : -1LL, static_cast<long long>(seconds));
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto seconds = ParseHttpDate(text);
  if (seconds) {
    // A parsed date is the same when read from a copy that has nothing after it in memory.
    const std::string copy(text);
    if (ParseHttpDate(copy) != seconds) std::abort();
  }

  // Eight bytes make an instant in the years 1000 to 9999, which both forms print as 4 digits.
  if (size >= 8) {
    std::uint64_t raw;
    std::memcpy(&raw, data, 8);
    constexpr std::int64_t kYear1000 = -30610224000;   // 1000-01-01T00:00:00Z
    constexpr std::int64_t kYear10000 = 253402300800;  // 10000-01-01T00:00:00Z
    const std::int64_t instant =
        kYear1000 +
        static_cast<std::int64_t>(raw % static_cast<std::uint64_t>(kYear10000 - kYear1000));
    CheckRoundTrip(instant, "%a, %d %b %Y %H:%M:%S GMT");
    CheckRoundTrip(instant, "%a %b %e %H:%M:%S %Y");
  }
  return 0;
}
