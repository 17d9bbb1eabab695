#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/http/request_context.h"
#include "platform/http/response.h"

namespace platform::http {

// A file to answer with: its base name (for the content type), its modification time and the
// open file itself, which the answer keeps open until it has been sent.
struct FileContent {
  std::string base_name;
  std::int64_t modified_seconds = 0;  // Unix second of the modification time
  std::int64_t modified_nanos = 0;    // and its fraction
  std::shared_ptr<OpenFile> file;
};

// Answers a GET with `content`, following HTTP's conditional and range rules for a
// representation that has a modification time and no entity tag: Last-Modified, If-Match /
// If-Unmodified-Since (412), If-None-Match / If-Modified-Since (304), If-Range, Range (206,
// multipart/byteranges for several ranges, 416), Content-Type by extension or by sniffing,
// Accept-Ranges and Content-Length. Its own failures (416, 500 when the file cannot be
// positioned) are written directly as short plain-text answers. Always succeeds.
//
// A modification time after `clock`'s current second (a file written while the clock was ahead)
// is sent as Last-Modified with the current second instead: a client would otherwise send that
// future date back in If-Modified-Since and be told 304 for every change made before it.
Status ServeContent(RequestContext& ctx, const FileContent& content,
                    const Clock& clock = DefaultClock());

}  // namespace platform::http
