// Cleans arbitrary names the way the static directory does and checks that a name the directory
// accepts can never climb out of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/content/static_files.h"
#include "platform/http/percent_encoding.h"

using namespace platform::http;

namespace {

void CheckAccepted(std::string_view name) {
  if (!IsAcceptedName(name)) return;
  if (name.empty() || name.front() == '/') std::abort();
  if (name.find('\0') != std::string_view::npos) std::abort();
  if (name == ".") return;
  std::size_t at = 0;
  while (true) {
    const std::size_t slash = name.find('/', at);
    const std::string_view element =
        name.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (element == ".." || element == "." || element.empty()) std::abort();
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
}

void CheckCleaned(std::string_view name) {
  const std::string cleaned = CleanPath(name);
  if (cleaned.empty()) std::abort();
  // Cleaning a clean name changes nothing.
  if (CleanPath(cleaned) != cleaned) std::abort();
  // A rooted name stays rooted and never keeps a "..".
  const bool rooted = !name.empty() && name.front() == '/';
  if (rooted && cleaned.front() != '/') std::abort();
  if (rooted &&
      (cleaned == "/.." || cleaned.find("/../") != std::string::npos || cleaned.ends_with("/.."))) {
    std::abort();
  }
  CheckAccepted(cleaned);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckAccepted(text);
  CheckCleaned(text);
  // What the static route does with a captured value: decode once more, drop one leading "/".
  const auto decoded = PathUnescape(text);
  if (decoded) {
    std::string_view name = *decoded;
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    CheckCleaned(name);
  }
  return 0;
}
