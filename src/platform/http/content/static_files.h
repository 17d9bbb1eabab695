#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/handler.h"

namespace platform::http {

// Cleans a slash-separated name lexically: repeated slashes become one, "." elements go, each
// ".." goes with the element before it (when that is not itself ".."), a ".." right after a
// leading "/" goes, a trailing slash goes; an empty result is ".".
std::string CleanPath(std::string_view name);

// Whether a directory accepts `name`: valid UTF-8, no NUL byte, not rooted, elements separated
// by single slashes and none of them empty, "." or ".."; the single name "." is the directory
// itself.
bool IsAcceptedName(std::string_view name);

// Returns the handler of a catch-all route that serves files below `directory` (a path
// resolved against the working directory on every open, so a missing directory answers 404).
// It decodes the captured value once more (failing with "failed to unescape path variable: ..."
// when it does not decode), drops one leading "/", cleans the name and serves it: a directory
// serves its "index.html"; a name refused by the directory or a file that cannot be opened is
// the HTTP error 404 "Not Found" (or, with `index_fallback`, the root's "index.html"). The file
// is opened per request and closed when its answer is done.
Handler StaticDirectory(std::string directory, bool index_fallback);

}  // namespace platform::http
