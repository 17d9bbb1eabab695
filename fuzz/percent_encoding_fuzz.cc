// Feeds arbitrary request targets and texts to the escape rules and checks that they agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/percent_encoding.h"

using namespace platform::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Whatever the bytes, escaping and then unescaping gives them back.
  const auto path = PathUnescape(EscapePath(text));
  if (!path || *path != text) std::abort();
  const auto segment = PathUnescape(EscapePathSegment(text));
  if (!segment || *segment != text) std::abort();
  if (EscapePathSegment(text).find('/') != std::string::npos) std::abort();

  (void)QueryUnescape(text);
  const auto target = ParseTarget(text);
  if (target) {
    const std::string_view routed = RoutingPath(target->raw_path, target->path);
    if (routed != target->raw_path && routed != target->path) std::abort();
  }
  return 0;
}
