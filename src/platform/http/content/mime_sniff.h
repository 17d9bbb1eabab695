#pragma once

#include <string>
#include <string_view>

namespace platform::http {

// Returns the content type that the WHATWG MIME Sniffing standard's rules for an unknown type
// (scriptable content allowed) find in the first bytes of a resource: HTML, XML, PDF,
// PostScript, byte-order marks, images, audio and video, fonts, archives, WebAssembly, then
// "text/plain; charset=utf-8" for text without binary bytes; "application/octet-stream" when
// nothing matches. Reads at most the first 512 bytes of `data`.
std::string SniffContentType(std::string_view data);

}  // namespace platform::http
