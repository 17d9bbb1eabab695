// Parses arbitrary texts as HTTP dates; a date that parses is one that a reader agrees on twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/content/http_date.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto seconds = platform::http::ParseHttpDate(text);
  if (!seconds) return 0;
  // A parsed date is the same when read from a copy that has nothing after it in memory.
  const std::string copy(text);
  if (platform::http::ParseHttpDate(copy) != seconds) std::abort();
  return 0;
}
