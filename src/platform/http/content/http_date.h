#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::http {

// Parses an HTTP date in any of the three forms that HTTP/1.1 recipients accept: IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37
// GMT") and asctime ("Sun Nov  6 08:49:37 1994"). Returns the Unix second, or nothing when the
// text is none of them.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

}  // namespace platform::http
