// Looks arbitrary paths up in a table shaped like the real one: nothing may crash or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/http/router.h"

namespace {

using platform::Status;
using platform::Task;
using platform::http::RequestContext;
using platform::http::Router;

// Lookups never run a handler; a plain function keeps coroutines out of this target.
Task<Status> Nothing(RequestContext&) { std::abort(); }

const Router& Table() {
  static Router* router = [] {
    auto* r = new Router();
    for (const auto& [method, pattern] : {
             std::pair<std::string_view, std::string_view>{"GET", "/*"},
             {"GET", "/gettrains"},
             {"GET", "/getnexttovrane"},
             {"GET", "/_"},
             {"GET", "/_/*"},
             {"*", "/api/*"},
             {"GET", "/api/collections/{idOrName}"},
             {"GET", "/api/collections/{c}/records/{id}"},
             {"PATCH", "/api/collections/{c}/records/{id}"},
             {"GET", "/b/{x}/end"},
             {"GET", "/b/lit/other"},
             {"GET", "/files/{name...}"},
         }) {
      if (!r->Add(method, pattern, Nothing)) std::abort();
    }
    return r;
  }();
  return *router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the method, the rest is the path.
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "OPTIONS", "PATCH"};
  const std::string_view method = kMethods[data[0] % 5];
  const std::string_view path(reinterpret_cast<const char*>(data + 1), size - 1);
  const Router::Match match = Table().Lookup(method, path);
  // A GET on any path that begins with "/" has an owner: the catch-all.
  if (method == "GET" && !path.empty() && path.front() == '/' && match.handler == nullptr) {
    std::abort();
  }
  if (match.handler != nullptr && !match.allow.empty()) std::abort();
  return 0;
}
