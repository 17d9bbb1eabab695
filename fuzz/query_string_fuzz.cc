// Feeds arbitrary query strings to the parser and its printed form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/http/query_string.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const platform::http::QueryValues values = platform::http::ParseQuery(raw);
  // Every value came from one piece, so there are never more values than pieces.
  std::size_t count = 0;
  for (const auto& entry : values) count += entry.second.size();
  if (count > size + 1) std::abort();
  (void)platform::http::QueryValuesText(values);
  return 0;
}
