#include "platform/http/content/content_server.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "platform/base/time_format.h"
#include "platform/http/content/byte_ranges.h"
#include "platform/http/content/http_date.h"
#include "platform/http/content/mime_sniff.h"
#include "platform/http/content/mime_types.h"

namespace platform::http {
namespace {

// The outcome of one precondition header.
enum class Condition { kNone, kTrue, kFalse };

bool HasTime(const FileContent& content) {
  return content.modified_seconds != 0 || content.modified_nanos != 0;
}

// Scans one entity tag ("xyz" or W/"xyz") at the front of `text`; returns its length, or 0
// when none is there.
std::size_t ScanEntityTag(std::string_view text) {
  std::size_t at = 0;
  if (text.substr(0, 2) == "W/") at = 2;
  if (at >= text.size() || text[at] != '"') return 0;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') return i + 1;
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return 0;
  }
  return 0;
}

// Walks a list of entity tags: true when "*" is found before anything unreadable. No tag can
// match, since the representation has none.
bool ListHoldsStar(std::string_view list) {
  while (true) {
    while (!list.empty() && (list.front() == ' ' || list.front() == '\t' || list.front() == ','))
      list.remove_prefix(1);
    if (list.empty()) return false;
    if (list.front() == '*') return true;
    const std::size_t length = ScanEntityTag(list);
    if (length == 0) return false;
    list.remove_prefix(length);
  }
}

Condition CheckIfMatch(const Request& request) {
  std::string_view header = request.headers.Get("If-Match");
  if (header.empty()) return Condition::kNone;
  return ListHoldsStar(header) ? Condition::kTrue : Condition::kFalse;
}

Condition CheckIfUnmodifiedSince(const Request& request, const FileContent& content) {
  std::string_view header = request.headers.Get("If-Unmodified-Since");
  if (header.empty() || !HasTime(content)) return Condition::kNone;
  auto date = ParseHttpDate(header);
  if (!date) return Condition::kNone;
  return content.modified_seconds <= *date ? Condition::kTrue : Condition::kFalse;
}

// kFalse when the tags match (the representation is "not modified").
Condition CheckIfNoneMatch(const Request& request) {
  std::string_view header = request.headers.Get("If-None-Match");
  if (header.empty()) return Condition::kNone;
  return ListHoldsStar(header) ? Condition::kFalse : Condition::kTrue;
}

Condition CheckIfModifiedSince(const Request& request, const FileContent& content) {
  std::string_view header = request.headers.Get("If-Modified-Since");
  if (header.empty() || !HasTime(content)) return Condition::kNone;
  auto date = ParseHttpDate(header);
  if (!date) return Condition::kNone;
  return content.modified_seconds <= *date ? Condition::kFalse : Condition::kTrue;
}

Condition CheckIfRange(const Request& request, const FileContent& content) {
  std::string_view header = request.headers.Get("If-Range");
  if (header.empty()) return Condition::kNone;
  if (ScanEntityTag(header) != 0) return Condition::kFalse;  // no tag to match strongly
  // A file stamped at the epoch sends no Last-Modified, yet its time is still known: a date
  // naming that second matches it like any other.
  auto date = ParseHttpDate(header);
  if (!date) return Condition::kFalse;
  return *date == content.modified_seconds ? Condition::kTrue : Condition::kFalse;
}

void Commit(Response& response, int status) {
  response.status = status;
  response.started = true;
}

void WriteNotModified(Response& response) {
  response.headers.Remove("Content-Type");
  response.headers.Remove("Content-Length");
  response.headers.Remove("Content-Encoding");
  response.body.clear();
  response.no_body = true;
  Commit(response, 304);
}

void WritePlainFailure(Response& response, int status, std::string_view text) {
  response.headers.Set("Content-Type", "text/plain; charset=utf-8");
  response.headers.Set("X-Content-Type-Options", "nosniff");
  response.headers.Remove("Content-Length");
  response.body.clear();
  response.body.emplace_back(std::string(text) + "\n");
  Commit(response, status);
}

std::string RandomBoundary() {
  std::random_device random;
  std::string boundary;
  for (int i = 0; i < 30; ++i) boundary += fmt::format("{:02x}", random() & 0xFF);
  return boundary;
}

// Reads up to 512 bytes from the start of the file for content sniffing.
std::string ReadHead(int fd) {
  std::string head(512, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return head;
}

}  // namespace

Status ServeContent(RequestContext& ctx, const FileContent& content, const Clock& clock) {
  const Request& request = ctx.request();
  Response& response = ctx.response();
  const int fd = content.file->fd();

  if (HasTime(content)) {
    // Never later than the answer's Date. The preconditions below still compare with the file's
    // own time, so a date sent back from this header finds such a file changed, never unchanged.
    const std::int64_t stamped = std::min(content.modified_seconds, UnixSeconds(clock.Now()));
    // Formatted from the second: a file's time may lie centuries back, before a WallTime begins.
    const std::string date = HttpDateOfSecond(stamped);
    if (!date.empty()) response.headers.Set("Last-Modified", date);
  }

  // Preconditions.
  Condition condition = CheckIfMatch(request);
  if (condition == Condition::kNone) condition = CheckIfUnmodifiedSince(request, content);
  if (condition == Condition::kFalse) {
    response.no_body = true;
    Commit(response, 412);
    return {};
  }
  switch (CheckIfNoneMatch(request)) {
    case Condition::kFalse:
      WriteNotModified(response);
      return {};
    case Condition::kNone:
      if (CheckIfModifiedSince(request, content) == Condition::kFalse) {
        WriteNotModified(response);
        return {};
      }
      break;
    case Condition::kTrue:
      break;
  }
  std::string_view range_header = request.headers.Get("Range");
  if (!range_header.empty() && CheckIfRange(request, content) == Condition::kFalse) {
    range_header = {};
  }

  std::string content_type(response.headers.Get("Content-Type"));
  if (!response.headers.Has("Content-Type")) {
    content_type = ContentTypeByExtension(ExtensionOf(content.base_name));
    if (content_type.empty()) content_type = SniffContentType(ReadHead(fd));
    response.headers.Set("Content-Type", content_type);
  }

  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) {
    WritePlainFailure(response, 500, "seeker can't seek");
    return {};
  }
  const std::uint64_t size = static_cast<std::uint64_t>(end);

  int status = 200;
  std::uint64_t send_size = size;
  response.body.clear();
  RangeRequest ranges = ParseByteRanges(range_header, size);
  if (ranges.outcome == RangeRequest::Outcome::kMalformed) {
    WritePlainFailure(response, 416, "invalid range");
    return {};
  }
  if (ranges.outcome == RangeRequest::Outcome::kNoOverlap) {
    if (size != 0) {
      response.headers.Set("Content-Range", fmt::format("bytes */{}", size));
      WritePlainFailure(response, 416, "invalid range: failed to overlap");
      return {};
    }
    ranges.ranges.clear();  // an empty file ignores the header
  }
  // Asking for more bytes than the file holds (overlapping ranges) gets the whole file.
  if (TotalLength(ranges.ranges) > size) ranges.ranges.clear();

  if (ranges.ranges.size() == 1) {
    const ByteRange& range = ranges.ranges.front();
    status = 206;
    send_size = range.length;
    response.headers.Set("Content-Range", fmt::format("bytes {}-{}/{}", range.start,
                                                      range.start + range.length - 1, size));
    response.body.emplace_back(FileRange{content.file, range.start, range.length});
  } else if (ranges.ranges.size() > 1) {
    status = 206;
    const std::string boundary = RandomBoundary();
    send_size = 0;
    bool first = true;
    for (const ByteRange& range : ranges.ranges) {
      std::string part_header =
          fmt::format("{}--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n",
                      first ? "" : "\r\n", boundary, range.start, range.start + range.length - 1,
                      size, content_type);
      first = false;
      send_size += part_header.size() + range.length;
      response.body.emplace_back(std::move(part_header));
      response.body.emplace_back(FileRange{content.file, range.start, range.length});
    }
    std::string closing = fmt::format("\r\n--{}--\r\n", boundary);
    send_size += closing.size();
    response.body.emplace_back(std::move(closing));
    response.headers.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  } else if (size > 0) {
    response.body.emplace_back(FileRange{content.file, 0, size});
  }

  response.headers.Set("Accept-Ranges", "bytes");
  if (!response.headers.Has("Content-Encoding")) {
    response.headers.Set("Content-Length", std::to_string(send_size));
  }
  Commit(response, status);
  return {};
}

}  // namespace platform::http
