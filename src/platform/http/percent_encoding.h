#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::http {

// Returns `text` with every "%" followed by two hexadecimal digits replaced by that byte; "+"
// stays "+". Fails with `invalid URL escape "%zz"` (the offending escape, at most three bytes,
// quoted) when a "%" is not followed by two hexadecimal digits.
[[nodiscard]] Result<std::string> PathUnescape(std::string_view text);

// Returns `text` decoded as a query-string part: like PathUnescape, but "+" becomes a blank.
// Fails like PathUnescape.
[[nodiscard]] Result<std::string> QueryUnescape(std::string_view text);

// Returns `segment` with every byte written as "%XX" (upper-case hex) except the letters, the
// digits, "-", ".", "_", "~" and "$", "&", "+", ":", "=", "@". So "/", "?", "%", NUL and bytes of
// any non-ASCII character are always escaped: the result is safe as one piece of a URL path.
std::string EscapePathSegment(std::string_view segment);

// Returns the canonical encoding of the decoded path `decoded`: EscapePathSegment's rule, with
// "/", "," and ";" kept as they are.
std::string EscapePath(std::string_view decoded);

// Returns the path that route lookup matches: `raw_path` when it differs from the canonical
// encoding of `decoded_path` (it holds "%2F", an escaped letter, lower-case hex, ...), else
// `decoded_path`. The result views one of the two arguments.
std::string_view RoutingPath(std::string_view raw_path, std::string_view decoded_path);

// The parts of a request target.
struct Target {
  std::string raw_path;   // the path, still percent-encoded ("*" for "OPTIONS *")
  std::string path;       // `raw_path` decoded by PathUnescape
  std::string raw_query;  // the part after the first "?", as received; "" when absent
};

// Splits a request target into path and query. Takes the origin form ("/path?query"), the
// absolute form ("http://host/path?query" gives "/path"; a missing path reads as "/") and "*".
// Fails for any other form and for a path holding a malformed %-escape.
[[nodiscard]] Result<Target> ParseTarget(std::string_view target);

}  // namespace platform::http
