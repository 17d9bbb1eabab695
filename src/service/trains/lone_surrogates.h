#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace service::trains {

// Returns the JSON text `body` with every escape of a lone UTF-16 surrogate (\ud800 without its
// low half, or a low half alone) replaced by \ufffd, or nullopt when it holds none: JSON readers
// commonly read such an escape as U+FFFD, and the parser would refuse it. A pair (high then low)
// stays; a high half followed by anything else becomes U+FFFD and what follows is read on its
// own. Only texts inside strings are touched; a document that is not JSON stays not JSON, since
// one six-character escape replaces another.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view body);

}  // namespace service::trains
