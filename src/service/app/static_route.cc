#include "service/app/static_route.h"

#include "platform/http/content/static_files.h"

namespace service::app {

platform::http::Handler MakeStaticRoute(std::filesystem::path public_dir) {
  // The directory is resolved against the working directory on every open; the index fallback
  // is off, so a missing file is answered 404.
  return platform::http::StaticDirectory(public_dir.string(), /*index_fallback=*/false);
}

}  // namespace service::app
