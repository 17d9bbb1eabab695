// Splits arbitrary request targets and checks what the parts promise to the router.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/percent_encoding.h"

using namespace platform::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto target = ParseTarget(text);
  if (!target) return 0;

  // The path is the asterisk form or rooted, and the query is whatever followed the first "?".
  if (target->raw_path != "*" && (target->raw_path.empty() || target->raw_path.front() != '/')) {
    std::abort();
  }
  if (target->raw_query.size() >= text.size()) std::abort();
  const std::size_t question = text.find('?');
  if (question == std::string_view::npos && !target->raw_query.empty()) std::abort();
  if (question != std::string_view::npos && text.substr(question + 1) != target->raw_query) {
    std::abort();
  }

  // The decoded path is the raw path decoded once.
  if (target->raw_path != "*") {
    const auto decoded = PathUnescape(target->raw_path);
    if (!decoded || *decoded != target->path) std::abort();
  }

  // Routing sees one of the two forms, and the canonical one only when it prints as received.
  const std::string_view routed = RoutingPath(target->raw_path, target->path);
  if (routed != target->raw_path && routed != target->path) std::abort();
  if (routed.data() == target->path.data() && EscapePath(target->path) != target->raw_path &&
      target->path != target->raw_path) {
    std::abort();
  }
  return 0;
}
