#pragma once

#include <string>
#include <string_view>

namespace platform::http {

// Returns the content type for a file name's extension (the part from its last "." on, as
// ".css"), or "" when none is known. The built-in table is matched first exactly, then in lower
// case; on first use it is extended (never overridden) from the system's MIME databases
// (/etc/mime.types and the like), where a "text/" type without a charset gets
// "; charset=utf-8".
//
// Thread safety: safe from any thread; the system databases are read once.
std::string ContentTypeByExtension(std::string_view extension);

// Returns the extension of a file's base name: from its last "." on, or "" when it has none.
std::string_view ExtensionOf(std::string_view base_name);

}  // namespace platform::http
