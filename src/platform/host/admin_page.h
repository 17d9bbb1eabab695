#pragma once

#include <string_view>

namespace platform::host {

// The administration page (admin-ui/index.html), compiled into the binary so that "/_/" needs
// no files beside it.
extern const std::string_view kAdminPage;

}  // namespace platform::host
