#pragma once

// For tests: standard error redirected into a file of its own while the object lives, so that
// a test can read back what the log has written by a given moment.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace platform::log {

class StderrFile {
 public:
  // The file is in the temporary directory, named after `name` and this process.
  explicit StderrFile(std::string_view name)
      : path_(std::filesystem::temp_directory_path() /
              (std::string(name) + "-" + std::to_string(::getpid()) + ".err")) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    saved_ = ::dup(STDERR_FILENO);
    ok_ = fd >= 0 && saved_ >= 0 && ::dup2(fd, STDERR_FILENO) >= 0;
    if (fd >= 0) ::close(fd);
  }
  ~StderrFile() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  StderrFile(const StderrFile&) = delete;
  StderrFile& operator=(const StderrFile&) = delete;

  // Whether standard error now goes to the file.
  bool ok() const { return ok_; }

  // Everything written to standard error so far.
  std::string Written() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
  bool ok_ = false;
};

}  // namespace platform::log
