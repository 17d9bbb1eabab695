#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/handler.h"

namespace platform::http {

// The route table: a tree of path pieces (literal, then named parameter "{name}", then a trailing
// catch-all "*" or "{name...}" at each junction, with backtracking) mapping method and path to a
// handler. A parameter matches one non-empty piece; a catch-all matches the rest of the path
// after its "/", also nothing ("/*" matches "/", "/api/*" does not match "/api"). Among routes
// that match, the first found with a handler for the method wins. Filled before the server
// listens, only read afterwards.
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

  // What route lookup found for a method and a path.
  struct Match {
    const Handler* handler = nullptr;  // the winning route's handler, or null
    // Captured values by parameter name ("*" for an unnamed catch-all), percent-decoded once
    // (only %XX; "+" stays; a value that does not decode stays as captured).
    std::vector<std::pair<std::string, std::string>> params;
    // When some route's path matched but none had the method: "OPTIONS, GET" style list of the
    // first route that matched; otherwise "".
    std::string allow;
  };

  // Looks up `routing_path` (the raw path when it differs from the canonical encoding of the
  // decoded path, else the decoded path; see RoutingPath in percent_encoding.h) for `method`.
  Match Lookup(std::string_view method, std::string_view routing_path) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
