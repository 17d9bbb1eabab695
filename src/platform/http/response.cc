/*
 * Closes a file's descriptor and totals a body's bytes, taking each range's stated length without
 * asking the file for its size.
 */
#include "platform/http/response.h"

#include <unistd.h>

namespace platform::http {

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t Response::BodySize() const {
  std::uint64_t size = 0;
  for (const BodyPiece& piece : body) {
    if (const auto* text = std::get_if<std::string>(&piece)) {
      size += text->size();
    } else {
      size += std::get<FileRange>(piece).length;
    }
  }
  return size;
}

}  // namespace platform::http
