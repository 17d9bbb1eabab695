#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/http/headers.h"

namespace platform::http {

// An open file that an answer streams from; closed when the last answer piece using it is gone.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A run of bytes of an open file.
struct FileRange {
  std::shared_ptr<OpenFile> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// One piece of an answer's body: bytes in memory or a run of a file.
using BodyPiece = std::variant<std::string, FileRange>;

// The answer being built for a request. Handlers fill it through the request context's answer
// forms (or, for files, directly); the server writes it once the layers and handler are done.
struct Response {
  // An answer's own fields and those the layers and the server add: room for them in one go.
  static constexpr std::size_t kUsualFields = 8;
  Response() { headers.Reserve(kUsualFields); }

  int status = 200;
  Headers headers;
  std::vector<BodyPiece> body;
  // Set once an answer form has committed the status: nothing may replace it afterwards.
  bool started = false;
  // Set when the answer must carry headers only (HEAD, 204, 304).
  bool no_body = false;

  // Returns the number of body bytes.
  std::uint64_t BodySize() const;
};

}  // namespace platform::http
