#pragma once

#include <string>
#include <string_view>

#include "platform/http/request_context.h"

namespace platform::http {

// Returns the values of the query string `raw_query` (the part after "?", as received). It is
// split at every "&"; a piece that holds ";" anywhere, and an empty piece, is dropped; a piece is
// split at its first "=" into name and value (no "=": the value is empty); both are decoded with
// "+" as a blank and %XX as a byte, and a piece with a malformed escape in either part is
// dropped. Values are kept per name in order of appearance. Never fails.
QueryValues ParseQuery(std::string_view raw_query);

// Returns `values` printed as "map[from:[AAA] to:[BBB]]": names in ascending byte order, each
// name's values separated by blanks, entries separated by blanks; no values print "map[]".
std::string QueryValuesText(const QueryValues& values);

}  // namespace platform::http
