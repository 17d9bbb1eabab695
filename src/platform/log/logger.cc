#include "platform/log/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/base/clock.h"
#include "platform/base/time_format.h"

namespace platform::log {
namespace {

// How much text may wait in the queue; beyond it the caller writes it out itself.
constexpr std::size_t kMaxQueuedBytes = 4 << 20;
// How long the writer thread lets text gather between writes, and how many empty rounds it
// waits before it sleeps until text comes.
constexpr auto kGatherTime = std::chrono::milliseconds(2);
constexpr int kQuietRounds = 50;

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed console is not a reason to fail the caller
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Whether descriptors `a` and `b` write into the same file the same way (one pipe, one
// terminal, one log file for both), so that the order between their texts can be seen.
bool SameFile(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino &&
         ::fcntl(a, F_GETFL) == ::fcntl(b, F_GETFL);
}

// The queue of buffered texts: one buffer per stream. When standard output and standard error
// are the same file, both streams share one buffer written to standard error, so that their
// texts stay in the order they were queued. Whoever writes (Flush on any thread, or the writer
// thread) takes everything queued at once, in queue order.
class Writer {
 public:
  // Never destroyed: lines may be printed while static objects are being torn down.
  static Writer& Get() {
    static auto* writer = new Writer();
    return *writer;
  }

  bool started() const { return started_.load(std::memory_order_acquire); }

  void Start() {
    std::lock_guard lock(mutex_);
    if (started_.load(std::memory_order_relaxed)) return;
    merged_ = SameFile(STDOUT_FILENO, STDERR_FILENO);
    std::thread([this] { Run(); }).detach();
    std::atexit([] { Writer::Get().Flush(); });
    previous_terminate_ = std::set_terminate([] {
      Writer& writer = Writer::Get();
      writer.Flush();
      if (writer.previous_terminate_ != nullptr) writer.previous_terminate_();
      std::abort();
    });
    started_.store(true, std::memory_order_release);
  }

  // Queues `text` for `fd`; returns false when texts are not buffered.
  bool Queue(int fd, std::string_view text) {
    bool full = false;
    {
      std::lock_guard lock(mutex_);
      if (!started_.load(std::memory_order_relaxed)) return false;
      std::string& pending = pending_[fd == STDOUT_FILENO && !merged_ ? 0 : 1];
      pending.append(text);
      full = pending_[0].size() + pending_[1].size() >= kMaxQueuedBytes;
      if (sleeping_) {
        sleeping_ = false;
        wake_.notify_one();
      }
    }
    if (full) Flush();  // a stalled standard error must not use up the memory
    return true;
  }

  // Writes everything queued so far, on the calling thread.
  void Flush() {
    std::lock_guard write_lock(write_mutex_);
    std::string out;
    std::string err;
    {
      std::lock_guard lock(mutex_);
      out.swap(pending_[0]);
      err.swap(pending_[1]);
    }
    WriteAll(STDOUT_FILENO, out);
    WriteAll(STDERR_FILENO, err);
  }

 private:
  Writer() = default;

  // Writes what has gathered every kGatherTime; after a while with nothing to write it sleeps
  // until the next text arrives.
  void Run() {
    int quiet_rounds = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        const bool empty = pending_[0].empty() && pending_[1].empty();
        quiet_rounds = empty ? quiet_rounds + 1 : 0;
        if (empty && quiet_rounds > kQuietRounds) {
          sleeping_ = true;
          wake_.wait(lock, [&] { return !sleeping_; });
          quiet_rounds = 0;
        }
      }
      std::this_thread::sleep_for(kGatherTime);
      Flush();
    }
  }

  std::mutex write_mutex_;  // one writer at a time, so batches go out in queue order
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> started_{false};
  bool merged_ = false;     // set before started_
  std::string pending_[2];  // standard output, standard error; guarded by mutex_
  bool sleeping_ = false;   // the writer thread waits for text; guarded by mutex_
  std::terminate_handler previous_terminate_ = nullptr;
};

void Emit(int fd, std::string_view text) {
  Writer& writer = Writer::Get();
  if (writer.started() && writer.Queue(fd, text)) return;
  WriteAll(fd, text);
}

// The date prefix changes once a second: each thread keeps the last one it made.
const std::string& DatePrefix() {
  thread_local std::int64_t second = -1;
  thread_local std::string text;
  const Clock::TimePoint now = DefaultClock().Now();
  const std::int64_t at = UnixSeconds(now);
  if (at != second) {
    text = LogDate(now);
    second = at;
  }
  return text;
}

}  // namespace

void Print(std::string_view message) {
  const std::string& date = DatePrefix();
  std::string line;
  line.reserve(date.size() + message.size() + 2);
  line += date;
  line += ' ';
  line += message;
  if (line.back() != '\n') line += '\n';
  Emit(STDERR_FILENO, line);
}

void Fatal(std::string_view message) {
  Print(message);
  ExitNow(1);
}

void Stdout(std::string_view text) { Emit(STDOUT_FILENO, text); }

void Stderr(std::string_view text) { Emit(STDERR_FILENO, text); }

void UseWriterThread() { Writer::Get().Start(); }

void Flush() { Writer::Get().Flush(); }

void ExitNow(int status) {
  Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace platform::log
