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
  if (values.entries().size() > size + 1) std::abort();
  // The names are in ascending order and every name's first value is found.
  for (std::size_t i = 1; i < values.entries().size(); ++i) {
    if (values.entries()[i].first < values.entries()[i - 1].first) std::abort();
  }
  for (const auto& [name, value] : values.entries()) {
    if (values.First(name) == nullptr) std::abort();
  }
  (void)platform::http::QueryValuesText(values);
  return 0;
}
