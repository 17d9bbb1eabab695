#pragma once

#include <cstddef>
#include <string_view>

// What the server looks at in a request's header bytes before the parser sees them: where the
// header ends, and what it refuses up front (lines the parser would throw on or take for
// something else, bytes after which no header end can ever come).
namespace platform::http {

// The parser's field store holds names and values shorter than 65534 bytes; a longer one would
// throw from inside the read. Any header line longer than this is refused up front (431).
inline constexpr std::size_t kMaxHeaderLine = 65533;

// Returns the length of the CRLF pairs that begin `data`.
std::size_t LeadingEmptyLines(std::string_view data);

// Returns the end (just after the empty line) of the header that begins `data`, or npos while
// it is incomplete. The search resumes near `scanned`, the size already searched. A header
// ending in bare line breaks ends there too: the parser then refuses it.
std::size_t HeaderEnd(std::string_view data, std::size_t scanned);

// Whether a line after the request line of `header` is longer than kMaxHeaderLine.
bool HasOverlongField(std::string_view header);

// Whether a line of `header` begins with a blank or a tab: it would continue the previous one
// (obsolete folding), which the server refuses.
bool HasFoldedLine(std::string_view header);

// Whether the bytes of a header that has not fully arrived, from `checked` on, hold what no
// header may: a CR without its LF, an LF without its CR, or a control character other than a
// tab (a TLS ClientHello sent to the plain port, binary noise, a last line ending "\r\r\n").
// `checked` moves on past what was looked at (a CR at the end waits for the next byte), so a
// header whose end can never come is refused at once rather than at the header limit.
bool HeaderBytesRefused(std::string_view data, std::size_t& checked);

// Whether `value` is a Host field value the server takes: empty, or a host (a name or IPv4
// address of letters, digits, "-._~", "!$&'()*+,;=" and %XX escapes, or a bracketed IPv6
// address) with an optional ":" and port digits. Redirects build URLs from it, so a value that
// would end the authority early ("/", "?", "#", "@", a blank) is refused (400).
bool IsHostFieldValue(std::string_view value);

}  // namespace platform::http
