#pragma once

#include <boost/json/value.hpp>
#include <string_view>

#include "platform/base/error.h"

namespace platform::http {

// Returns the members of `value` that the list `fields` names. `fields` is separated by commas,
// each entry trimmed of white space: a member name, a path of names joined by "." that reaches
// into nested objects (and into the objects of an array on the way), or "*" for every member at
// its level. The selection applies to an object, or to every object of a top-level array; every
// member that no entry names is removed, and every object of the result has its members in
// ascending key order. A name on a member that is no object keeps that member whole. A list
// without any entry leaves `value` unchanged.
//
// An entry may carry a modifier after ":", applied to the string values it selects:
// `excerpt(maxLength)` or `excerpt(maxLength, withEllipsis)` cuts a text to at most maxLength
// characters (whole UTF-8 characters) and, when withEllipsis is true, appends "..." to a text
// that was cut. Fails, selecting nothing, for an unknown modifier, missing, extra or malformed
// arguments, or unbalanced parentheses.
[[nodiscard]] Result<boost::json::value> SelectFields(const boost::json::value& value,
                                                      std::string_view fields);

}  // namespace platform::http
