#include "platform/log/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/background_thread.h"
#include "platform/base/clock.h"
#include "platform/base/round.h"
#include "platform/base/time_format.h"
#include "platform/base/usable_cores.h"

namespace platform::log {
namespace {

// How much text may wait in the queue; beyond it the caller writes it out itself.
constexpr std::size_t kMaxQueuedBytes = 4 << 20;
// How long the writer thread lets text gather between writes, and how many empty rounds it
// waits before it sleeps until text comes. A busy server queues text in every round; between
// bursts (misses a few tens of milliseconds apart) waking every round cost more than being woken.
constexpr auto kGatherTime = std::chrono::milliseconds(2);
constexpr int kQuietRounds = 5;
// The most room a written buffer keeps for the next batch.
constexpr std::size_t kKeptRoom = 64 * 1024;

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

// How often FlushOwn looks whether another thread's write has taken its texts before it sleeps
// until that write ends: with CpuRelax between looks, some tens of microseconds, longer than a
// usual write.
constexpr int kWriteSpins = 2000;

// Tells the core that the caller is spinning (fewer speculative loads; a sibling hardware
// thread gets more of the core).
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A lock for the queue's short critical sections (appending a line, swapping a buffer): the I/O
// threads of a busy server meet on it several times per request, and spinning briefly costs
// less than sleeping in the kernel and being woken. A holder that lost its core (on a machine
// with few cores, a background thread preempted by an I/O thread) is not spun or yielded for:
// after a short spin the waiter sleeps until the holder lets go, which gives the holder the core.
class SpinThenSleepLock {
 public:
  bool try_lock() {
    int expected = kFree;
    return state_.load(std::memory_order_relaxed) == kFree &&
           state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void lock() {
    for (int spins = 0; spins < kSpins; ++spins) {
      int expected = kFree;
      if (state_.load(std::memory_order_relaxed) == kFree &&
          state_.compare_exchange_weak(expected, kHeld, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
    }
    // From here on the lock is marked as waited for, so that its unlock wakes a sleeper.
    while (state_.exchange(kWaitedFor, std::memory_order_acquire) != kFree) {
      state_.wait(kWaitedFor, std::memory_order_relaxed);
    }
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kWaitedFor) state_.notify_one();
  }

 private:
  static constexpr int kFree = 0;
  static constexpr int kHeld = 1;
  static constexpr int kWaitedFor = 2;
  static constexpr int kSpins = 100;
  std::atomic<int> state_{kFree};
};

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
    write_spins_ = UsableCores() > 1 ? kWriteSpins : 0;
    std::thread([this] {
      RunAsBackgroundThread("log-writer");
      Run();
    }).detach();
    std::atexit([] { Writer::Get().FlushAll(); });
    previous_terminate_ = std::set_terminate([] {
      Writer& writer = Writer::Get();
      writer.FlushAll();
      if (writer.previous_terminate_ != nullptr) writer.previous_terminate_();
      std::abort();
    });
    started_.store(true, std::memory_order_release);
  }

  // Which queue buffer the texts for `fd` go to: standard output's own, or standard error's
  // (which standard output shares when both are the same file). Valid once started.
  int BufferOf(int fd) const { return fd == STDOUT_FILENO && !merged_ ? 0 : 1; }

  // Queues texts gathered elsewhere, per buffer (see BufferOf), in one go. `wake` is false when
  // the calling thread writes them itself soon (FlushOwn), so the writer thread is not woken
  // for them: on a shared core it would only take the core for a moment and find them gone.
  void Publish(std::string (&texts)[2], bool wake) {
    bool full = false;
    {
      std::lock_guard lock(mutex_);
      for (int i = 0; i < 2; ++i) {
        pending_[i].append(texts[i]);
        texts[i].clear();
      }
      full = Queued(wake);
    }
    if (full) Flush();
  }

  // Queues the pieces of one text for `fd`, together; returns false when texts are not buffered.
  bool Queue(int fd, std::span<const std::string_view> pieces) {
    bool full = false;
    {
      std::lock_guard lock(mutex_);
      if (!started_.load(std::memory_order_relaxed)) return false;
      std::string& pending = pending_[fd == STDOUT_FILENO && !merged_ ? 0 : 1];
      for (std::string_view piece : pieces) pending.append(piece);
      full = Queued(!flushes_own_);
    }
    if (full) Flush();  // a stalled standard error must not use up the memory
    return true;
  }

  // Writes what the calling thread has queued, and everything queued before it, on the calling
  // thread; returns as soon as another thread's write has taken it.
  //
  // While another thread writes, the caller spins for a while instead of sleeping on the lock:
  // the write under way usually takes the caller's texts too and ends within microseconds, and
  // an I/O thread that slept for it would leave its core idle until the wake-up, longer than the
  // wait. A holder that takes longer (preempted, a slow console) is slept for, and on one core,
  // where the holder cannot run while the caller spins, the caller sleeps at once.
  void FlushOwn() {
    const std::uint64_t own = last_queued_;
    if (written_.load(std::memory_order_acquire) >= own) return;
    for (int spin = 0; spin < write_spins_; ++spin) {
      if (write_mutex_.try_lock()) {
        std::lock_guard write_lock(write_mutex_, std::adopt_lock);
        if (written_.load(std::memory_order_relaxed) < own) WriteQueued();
        return;
      }
      if (written_.load(std::memory_order_acquire) >= own) return;
      CpuRelax();
    }
    std::lock_guard write_lock(write_mutex_);
    if (written_.load(std::memory_order_relaxed) >= own) return;
    WriteQueued();
  }

  static void MarkFlushesOwn() { flushes_own_ = true; }

  // Writes everything queued so far, on the calling thread.
  void Flush() {
    std::lock_guard write_lock(write_mutex_);
    WriteQueued();
  }

  // Everything, including what each thread still gathers for its round: for the exit paths.
  void FlushAll();

 private:
  Writer() = default;

  // Counts a text just appended to the queue and, when `wake`, wakes the writer thread for it;
  // returns whether the queue is full. Called with mutex_ held.
  bool Queued(bool wake) {
    last_queued_ = ++queued_;
    if (wake && sleeping_) {
      sleeping_ = false;
      wake_.notify_one();
    }
    return pending_[0].size() + pending_[1].size() >= kMaxQueuedBytes;
  }

  // Takes the whole queue and writes it. Called with write_mutex_ held.
  void WriteQueued() {
    std::uint64_t upto = 0;
    {
      std::lock_guard lock(mutex_);
      // The spare buffers keep their room, so the queue seldom grows its buffers again.
      spare_[0].swap(pending_[0]);
      spare_[1].swap(pending_[1]);
      upto = queued_;
    }
    WriteAll(STDOUT_FILENO, spare_[0]);
    WriteAll(STDERR_FILENO, spare_[1]);
    for (std::string& spare : spare_) {
      spare.clear();
      if (spare.capacity() > kKeptRoom) std::string().swap(spare);
    }
    written_.store(upto, std::memory_order_release);
  }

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

  // The number of the last text the calling thread queued.
  static thread_local std::uint64_t last_queued_;
  // Whether the calling thread writes its queued texts itself (FlushesOwnTexts).
  static thread_local bool flushes_own_;

  // Grouped by who writes them, each group on cache lines of its own: every line printed reads
  // the first group, and threads on other cores must not take its line away by writing the queue.
  alignas(64) std::atomic<bool> started_{false};
  bool merged_ = false;  // set before started_
  int write_spins_ = 0;  // how long FlushOwn spins; set before started_
  std::terminate_handler previous_terminate_ = nullptr;

  alignas(64) SpinThenSleepLock mutex_;
  std::string pending_[2];    // standard output, standard error; guarded by mutex_
  std::uint64_t queued_ = 0;  // texts queued so far; guarded by mutex_
  bool sleeping_ = false;     // the writer thread waits for text; guarded by mutex_
  std::condition_variable_any wake_;

  alignas(64) SpinThenSleepLock write_mutex_;  // one writer at a time: batches go out in order
  std::string spare_[2];                       // guarded by write_mutex_

  alignas(64) std::atomic<std::uint64_t> written_{0};  // texts written so far
};

thread_local std::uint64_t Writer::last_queued_ = 0;
thread_local bool Writer::flushes_own_ = false;

// The lines a server thread prints while its round is under way (see platform/base/round.h) are
// gathered here and queued as one text when the round ends: a busy thread meets the other
// threads on the shared queue once per round instead of once per line. Their order on the
// thread stays; between threads a round's lines move together. Every thread's gathering is
// known to the exit paths, so nothing gathered is lost when the process ends.
class RoundLines {
 public:
  static RoundLines& OfThisThread() {
    thread_local RoundLines lines;
    return lines;
  }

  // Whether the calling thread's texts are gathered now: during a round, and until what was
  // gathered has been queued (so that a later line cannot overtake an earlier one).
  bool Gathering() const { return round::EndPending() || !empty_.load(std::memory_order_relaxed); }

  // empty_ changes under lock_, whose release orders it for an exit path that reads it first;
  // a plain store spares each line a locked instruction.
  void Add(int buffer, std::span<const std::string_view> pieces) {
    std::lock_guard lock(lock_);
    for (std::string_view piece : pieces) texts_[buffer].append(piece);
    empty_.store(false, std::memory_order_relaxed);
  }

  // Queues what was gathered; `wake` as for Writer::Publish.
  void Publish(bool wake = true) {
    if (empty_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(lock_);
    Writer::Get().Publish(texts_, wake);
    empty_.store(true, std::memory_order_release);
  }

  // Queues every thread's gathered texts.
  static void PublishAll() {
    std::lock_guard lock(RegistryMutex());
    for (RoundLines* lines : Registry()) lines->Publish();
  }

  ~RoundLines() {
    std::lock_guard lock(RegistryMutex());
    Publish();
    auto& all = Registry();
    for (auto it = all.begin(); it != all.end(); ++it) {
      if (*it == this) {
        all.erase(it);
        break;
      }
    }
  }

 private:
  RoundLines() {
    std::lock_guard lock(RegistryMutex());
    Registry().push_back(this);
  }
  // Never destroyed, like the writer: threads may end while statics are torn down.
  static std::mutex& RegistryMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
  }
  static std::vector<RoundLines*>& Registry() {
    static auto* all = new std::vector<RoundLines*>();
    return *all;
  }

  SpinThenSleepLock lock_;  // the owning thread, and an exit path publishing for it
  std::string texts_[2];
  std::atomic<bool> empty_{true};
};

void Writer::FlushAll() {
  RoundLines::PublishAll();
  Flush();
}

// Queues one text: into the thread's round when it gathers, else into the shared queue.
bool Enqueue(int fd, std::span<const std::string_view> pieces) {
  Writer& writer = Writer::Get();
  if (!writer.started()) return false;
  RoundLines& lines = RoundLines::OfThisThread();
  if (!lines.Gathering() && round::Joined()) {
    // A server thread between rounds begins one for the text: the round's end, later in the
    // same turn of its loop, writes it (before any answer that follows), and the writer thread,
    // which would take the thread's core for a moment, is not woken for it.
    round::AtEnd([] {});
  }
  if (lines.Gathering()) {
    lines.Add(writer.BufferOf(fd), pieces);
    return true;
  }
  return writer.Queue(fd, pieces);
}

// The most pieces a line is made of, with the date before them and the line end after.
constexpr std::size_t kMaxPieces = 8;

// Queues `pieces` as one text for `fd` after `before` (when not empty) and with `end` after them
// (when not empty), copied straight into the queue without a string of their own; writes them
// joined, in one write, when texts are not queued.
void EmitPieces(int fd, std::string_view before, std::initializer_list<std::string_view> pieces,
                std::string_view end) {
  std::string_view parts[kMaxPieces + 3];
  std::size_t n = 0;
  if (!before.empty()) {
    parts[n++] = before;
    parts[n++] = " ";
  }
  std::string joined;  // only for a line of more pieces than that
  if (pieces.size() > kMaxPieces) {
    for (std::string_view piece : pieces) joined += piece;
    parts[n++] = joined;
  } else {
    for (std::string_view piece : pieces) parts[n++] = piece;
  }
  if (!end.empty()) parts[n++] = end;
  const std::span<const std::string_view> all(parts, n);
  if (Enqueue(fd, all)) return;
  std::string line;
  for (std::string_view part : all) line += part;
  WriteAll(fd, line);
}

// Whether the pieces of a line, put together, end with a line break.
bool EndsLine(std::initializer_list<std::string_view> pieces) {
  for (auto it = std::rbegin(pieces); it != std::rend(pieces); ++it) {
    if (!it->empty()) return it->back() == '\n';
  }
  return false;
}

// How far the coarse wall clock may trail the precise one: its resolution (one timer tick),
// with room for a tick that comes late.
std::int64_t CoarseLagNanos() {
  static const std::int64_t lag = [] {
    timespec res{};
    if (::clock_getres(CLOCK_REALTIME_COARSE, &res) != 0) return std::int64_t{1'000'000'000};
    return std::int64_t{res.tv_sec} * 1'000'000'000 + res.tv_nsec + 10'000'000;
  }();
  return lag;
}

// The date prefix changes once a second: each thread keeps the last one it made. The coarse
// clock costs no read of the hardware clock (a busy server prints several lines per request);
// while its reading, plus what it may trail by, is still inside the prefix's second, the time
// is too, and the prefix stands. Near the end of a second the precise clock decides.
const std::string& DatePrefix() {
  thread_local std::int64_t second = -1;
  thread_local std::string text;
  timespec coarse{};
  if (second >= 0 && ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse) == 0 &&
      coarse.tv_sec == second && coarse.tv_nsec + CoarseLagNanos() < 1'000'000'000) {
    return text;
  }
  const Clock::TimePoint now = DefaultClock().Now();
  const std::int64_t at = UnixSeconds(now);
  if (at != second) {
    text = LogDate(now);
    second = at;
  }
  return text;
}

}  // namespace

void Print(std::string_view message) { PrintPieces({message}); }

void PrintPieces(std::initializer_list<std::string_view> pieces) {
  EmitPieces(STDERR_FILENO, DatePrefix(), pieces, EndsLine(pieces) ? "" : "\n");
}

void Fatal(std::string_view message) {
  Print(message);
  ExitNow(1);
}

void Stdout(std::string_view text) { EmitPieces(STDOUT_FILENO, "", {text}, ""); }

void StdoutPieces(std::initializer_list<std::string_view> pieces) {
  EmitPieces(STDOUT_FILENO, "", pieces, "");
}

void Stderr(std::string_view text) { EmitPieces(STDERR_FILENO, "", {text}, ""); }

void UseWriterThread() { Writer::Get().Start(); }

// Inside a round the round's end writes what is queued now (the server flushes at each end).
void QueueGathered() { RoundLines::OfThisThread().Publish(!round::EndPending()); }

void Flush() {
  RoundLines::OfThisThread().Publish(false);
  Writer::Get().FlushOwn();
}

void FlushesOwnTexts() { Writer::MarkFlushesOwn(); }

void ExitNow(int status) {
  Writer::Get().FlushAll();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace platform::log
