#pragma once

#include <filesystem>

#include "platform/http/handler.h"

namespace service::app {

// The public directory that GET /* serves, relative to the working directory.
inline constexpr const char* kPublicDir = "public";

// Returns the handler of GET /*: the static files under `public_dir`, with index fallback off.
// A missing file, or a name the directory refuses, is the HTTP error 404 "Not Found".
platform::http::Handler MakeStaticRoute(std::filesystem::path public_dir);

}  // namespace service::app
