#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace platform::http {

// Returns `value` as JSON text without a trailing line break. Compact: no white space between
// tokens. Pretty: two blanks per level, `"key": value`, every member and element on its own line,
// an empty object or array written as `{}` or `[]`. Members keep the object's order. Strings are
// written as EscapeJsonString writes them; integers in decimal; doubles in their shortest
// round-trip form, plain for 1e-6 <= |x| < 1e21 (integral ones without ".0"), else with an
// exponent (1e+21, 1e-7); a NaN or an infinity, which JSON cannot hold, is written as null.
std::string WriteJson(const boost::json::value& value, bool pretty);

// Returns `text` as a quoted JSON string: `"` and `\` escaped, \n \r \t \b \f, other control
// characters as \u00XX, "<" ">" "&" as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 and
// \u2029, and every byte that is not part of valid UTF-8 as \ufffd.
std::string EscapeJsonString(std::string_view text);

// Appends EscapeJsonString(text) to `out`.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace platform::http
