/*
 * Serves files below a directory for a catch-all route. A captured value is decoded, cleaned
 * lexically, checked as a name and only then joined to the directory and opened; the open file
 * goes with its name and modification time to ServeContent. Cleaning alone does not confine a
 * name, since it keeps leading ".." elements and a leading slash; the check after it refuses
 * those. Failures travel back as Status values, and their kind decides whether the root's index is
 * tried instead.
 */
#include "platform/http/content/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/base/utf8.h"
#include "platform/http/content/content_server.h"
#include "platform/http/percent_encoding.h"

namespace platform::http {
namespace {

// When a directory was followed to its index, all three fields describe the index file and none
// the directory.
struct OpenedFile {
  std::shared_ptr<OpenFile> file;
  struct stat status {};
  std::string base_name;
};

Error NotFound() { return Error::Http(404, "Not Found"); }

// Opens `name` (an accepted name) below `directory`, following a directory to its index.
Result<OpenedFile> OpenBelow(const std::string& directory, const std::string& name) {
  // The check comes before any file system call, so a name like "../a.txt" is refused without
  // being opened.
  if (!IsAcceptedName(name)) return Fail(NotFound());
  const std::string path = name == "." ? directory : directory + "/" + name;
  // Non-blocking, so that a FIFO without a writer cannot hold the I/O thread in open; it is
  // then answered as a file that cannot be positioned. Reads of regular files ignore the flag.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(NotFound());
  OpenedFile opened;
  // The descriptor gets its owner before fstat can fail, so the early returns below need no close
  // of their own.
  opened.file = std::make_shared<OpenFile>(fd);
  const std::size_t slash = name.rfind('/');
  opened.base_name = slash == std::string::npos ? name : name.substr(slash + 1);
  if (::fstat(fd, &opened.status) != 0) {
    // A plain error rather than a 404, so the index fallback does not hide it.
    return Fail(Error::Plain(std::string("stat ") + name + ": " + std::strerror(errno)));
  }
  if (S_ISDIR(opened.status.st_mode)) {
    const std::string index = name == "." ? "index.html" : name + "/index.html";
    int index_fd = ::open((directory + "/" + index).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (index_fd < 0) return Fail(NotFound());
    // Replaces the only reference to the directory's OpenFile, which is not needed any more.
    opened.file = std::make_shared<OpenFile>(index_fd);
    opened.base_name = "index.html";
    if (::fstat(index_fd, &opened.status) != 0) {
      return Fail(Error::Plain(std::string("stat ") + index + ": " + std::strerror(errno)));
    }
    // A directory named index.html is no index: it has no length to send.
    if (S_ISDIR(opened.status.st_mode)) return Fail(NotFound());
  }
  return opened;
}

Status ServeName(RequestContext& ctx, const std::string& directory, const std::string& name) {
  auto opened = OpenBelow(directory, name);
  if (!opened) return Fail(opened.error());
  FileContent content;
  content.base_name = opened->base_name;
  content.modified_seconds = opened->status.st_mtim.tv_sec;
  content.modified_nanos = opened->status.st_mtim.tv_nsec;
  content.file = opened->file;
  return ServeContent(ctx, content);
}

}  // namespace

// Keeps a stack of elements that ".." pops. For "a/b/../../.." the stack grows to a, b, is emptied
// by two pops, and the last ".." finds nothing to pop and is kept, giving "..". For "/../a" the
// ".." is dropped, since nothing lies above the root, giving "/a".
std::string CleanPath(std::string_view name) {
  const bool rooted = !name.empty() && name.front() == '/';
  std::vector<std::string_view> elements;
  std::size_t at = 0;
  // The bound is inclusive so that an empty name or a trailing slash yields one last empty
  // element, which is skipped; at then becomes size + 1 and ends the loop.
  while (at <= name.size()) {
    std::size_t slash = name.find('/', at);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view element = name.substr(at, slash - at);
    at = slash + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A kept ".." must not be popped by the next one, or "../.." would shrink to ".".
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string cleaned = rooted ? "/" : "";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += elements[i];
  }
  // Only an unrooted name can end up empty; "/" stays "/".
  if (cleaned.empty()) cleaned = ".";
  return cleaned;
}

bool IsAcceptedName(std::string_view name) {
  // The path reaches open as a C string, which would end at a NUL: "a\0b" would open "a".
  if (!platform::IsValidUtf8(name) || name.find('\0') != std::string_view::npos) return false;
  // Must come before the loop, which refuses "." as an element.
  if (name == ".") return true;
  if (name.empty()) return false;
  std::size_t at = 0;
  while (true) {
    std::size_t slash = name.find('/', at);
    std::string_view element =
        name.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    // The empty element covers three forms: "/a" has it first, "a/" last and "a//b" in the middle.
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

namespace {

// A coroutine of its own, taking its settings by value, so that nothing it uses lives in the
// handler object that started it.
Task<Status> ServeCaptured(RequestContext& ctx, std::string directory, bool index_fallback) {
  auto decoded = PathUnescape(ctx.PathValue("*"));
  if (!decoded) {
    co_return Fail(Error::Wrapping("failed to unescape path variable: " + decoded.error().text(),
                                   decoded.error()));
  }
  // A view into decoded, which therefore has to stay alive until the name has been served.
  std::string_view name = *decoded;
  // Only one slash goes: "//a.txt" becomes "/a.txt", stays rooted after cleaning and is refused
  // with 404.
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  // An empty name cleans to ".", the directory itself, and so leads to its index.
  Status served = ServeName(ctx, directory, CleanPath(name));
  // Other errors keep their own answer, and a failed decoding has already returned above.
  if (!served && index_fallback && served.error().kind() == ErrorKind::kHttp &&
      served.error().status() == 404) {
    served = ServeName(ctx, directory, "index.html");
  }
  co_return served;
}

}  // namespace

Handler StaticDirectory(std::string directory, bool index_fallback) {
  return [directory = std::move(directory), index_fallback](RequestContext& ctx) {
    return ServeCaptured(ctx, directory, index_fallback);
  };
}

}  // namespace platform::http
