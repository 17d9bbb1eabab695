#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/handler.h"

namespace platform::http {

// The route table: a tree of path pieces (literal, then named parameter "{name}", then a trailing
// catch-all "*" or "{name...}" at each junction, with backtracking) mapping method and path to a
// handler. Filled before the server listens, only read afterwards.
//
// Thread safety: Add must finish before the first Lookup; Lookup is safe from any thread.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds `handler` for `method` on `pattern` (for example "/api/collections/{idOrName}" or "/*");
  // a later route for the same method and pattern replaces the earlier. Fails for a pattern
  // that does not begin with "/" or that holds a malformed piece. `method` "*" stands for any.
  [[nodiscard]] Status Add(std::string_view method, std::string_view pattern, Handler handler);

  // Implementation details, defined in router.cc.
  struct Impl;
  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
