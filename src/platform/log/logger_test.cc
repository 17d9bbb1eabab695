#include "platform/log/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/round.h"
#include "platform/base/time_format.h"
#include "platform/log/stderr_file_for_tests.h"

namespace platform::log {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Standard error goes to a file for the whole test program (gtest writes to standard output),
// and the writer thread is on, as in a serving process.
class LoggerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stderr_ = new StderrFile("logger-test");
    ASSERT_TRUE(stderr_->ok());
    UseWriterThread();
  }
  static void TearDownTestSuite() {
    Flush();
    delete stderr_;
    stderr_ = nullptr;
  }
  static std::string Written() { return stderr_->Written(); }
  static StderrFile* stderr_;
};
StderrFile* LoggerTest::stderr_ = nullptr;

TEST_F(LoggerTest, ARoundsLinesAreWrittenTogetherWhenItEndsAndKeepTheirPlaceAmongHandOffs) {
  std::vector<std::function<void()>> posted;
  round::Join([&](std::function<void()> end) { posted.push_back(std::move(end)); });
  round::AtEnd([] {});  // the round is under way
  Print("round line one");
  Stderr("round line two\n");

  // Another thread's line is written at once by its own flush; the round's are not yet.
  std::thread([] {
    Print("other thread");
    Flush();
  }).join();
  std::string text = Written();
  EXPECT_THAT(text, HasSubstr("other thread"));
  EXPECT_THAT(text, Not(HasSubstr("round line")));

  // Handing work to another thread queues the round's lines first, so the work's come after.
  QueueGathered();
  std::thread([] {
    Print("handed-off work");
    Flush();
  }).join();
  text = Written();
  ASSERT_THAT(text, HasSubstr("round line one"));
  EXPECT_LT(text.find("round line one"), text.find("round line two"));
  EXPECT_LT(text.find("round line two"), text.find("handed-off work"));

  // After the round's end, a flush writes what the next round's start gathered.
  Print("gathered again");
  ASSERT_EQ(posted.size(), 1u);
  posted.front()();
  Flush();
  EXPECT_THAT(Written(), HasSubstr("gathered again"));
  round::Leave();
}

// A server thread's line between rounds begins a round, and goes out with that round's end
// (later in the same turn of the thread's loop) instead of waiting for the writer thread.
TEST_F(LoggerTest, ALineBetweenRoundsBeginsARound) {
  std::vector<std::function<void()>> posted;
  round::Join([&](std::function<void()> end) { posted.push_back(std::move(end)); });
  Print("between rounds");
  EXPECT_TRUE(round::EndPending());
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_THAT(Written(), Not(HasSubstr("between rounds")));
  posted.front()();
  Flush();  // as the server's posted end does after the round's work
  EXPECT_THAT(Written(), HasSubstr("between rounds"));
  round::Leave();
}

// A line given in pieces is the line of the pieces put together, ended once.
TEST_F(LoggerTest, PiecesMakeOneLineEndedOnce) {
  PrintPieces({"-- pieces: ", "ONEHOT", "\n"});
  PrintPieces({"-- pieces ", "without an end"});
  PrintPieces({"-- pieces ended ", "before an empty one\n", ""});
  PrintPieces({"-- many", " 1", " 2", " 3", " 4", " 5", " 6", " 7", " 8", " 9", " 10"});
  Flush();
  const std::string text = Written();
  EXPECT_THAT(text, HasSubstr(" -- pieces: ONEHOT\n"));
  EXPECT_THAT(text, Not(HasSubstr("ONEHOT\n\n")));
  EXPECT_THAT(text, HasSubstr(" -- pieces without an end\n"));
  EXPECT_THAT(text, HasSubstr(" -- pieces ended before an empty one\n"));
  EXPECT_THAT(text, Not(HasSubstr("empty one\n\n")));
  EXPECT_THAT(text, HasSubstr(" -- many 1 2 3 4 5 6 7 8 9 10\n"));
  // Each with the date before it, as Print writes it.
  const std::size_t line = text.rfind('\n', text.find("-- pieces: ONEHOT"));
  const std::string start = text.substr(line == std::string::npos ? 0 : line + 1, 20);
  EXPECT_THAT(start, ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} "));
}

// Each line carries the second it was printed in, across the turn of a second too.
TEST_F(LoggerTest, TheDateBeforeALineIsTheSecondItWasPrintedIn) {
  struct Probe {
    std::string before;  // the date just before the line was printed
    std::string after;   // and just after
  };
  std::vector<Probe> probes;
  const auto start = std::chrono::system_clock::now();
  // Long enough to cross the turn of a second at least once.
  while (std::chrono::system_clock::now() - start < std::chrono::milliseconds(1100)) {
    Probe probe;
    probe.before = LogDate(std::chrono::system_clock::now());
    Print("date probe " + std::to_string(probes.size()) + ".");
    probe.after = LogDate(std::chrono::system_clock::now());
    probes.push_back(std::move(probe));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  Flush();
  const std::string text = Written();
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const std::string marker = " date probe " + std::to_string(i) + ".\n";
    const std::size_t at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << marker;
    const std::size_t line = text.rfind('\n', at);
    const std::string date =
        text.substr(line == std::string::npos ? 0 : line + 1, probes[i].before.size());
    // The dates' form orders them as their times are ordered.
    EXPECT_LE(probes[i].before, date) << marker;
    EXPECT_LE(date, probes[i].after) << marker;
  }
}

// Threads that flush at the same moment share the writes: every line is written whole, once,
// and after the lines its thread printed before it, by the time its thread's flush returns.
// Half of the threads run rounds, as I/O threads do, and print a line outside a round before
// each round's, which must stay before it.
TEST_F(LoggerTest, ThreadsFlushingTogetherLoseNoLineAndKeepTheirOrder) {
  constexpr int kThreads = 6;
  constexpr int kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const bool rounds = t % 2 == 0;
      std::vector<std::function<void()>> ends;
      if (rounds) round::Join([&](std::function<void()> end) { ends.push_back(std::move(end)); });
      for (int i = 0; i < kLines; ++i) {
        const std::string line = "flusher " + std::to_string(t) + " line " + std::to_string(i);
        if (rounds) {
          Print(line + " queued");  // outside a round: begins one
          round::AtEnd([] {});
        }
        Print(line + " end");
        for (auto& end : std::exchange(ends, {})) end();
        Flush();
        // Now, not later: an answer written after the flush finds its lines in the log.
        if (i % 40 == 39) {
          EXPECT_THAT(Written(), HasSubstr(line + " end\n"));
        }
      }
      if (rounds) round::Leave();
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::string text = Written();
  for (int t = 0; t < kThreads; ++t) {
    std::size_t at = 0;
    for (int i = 0; i < kLines; ++i) {
      const std::string line =
          " flusher " + std::to_string(t) + " line " + std::to_string(i) + " end\n";
      const std::size_t found = text.find(line, at);
      ASSERT_NE(found, std::string::npos) << line;
      EXPECT_EQ(text.find(line, found + 1), std::string::npos) << "twice: " << line;
      if (t % 2 == 0) {
        const std::string queued = line.substr(0, line.size() - 4) + "queued\n";
        EXPECT_LT(text.find(queued, at), found) << "after its round's line: " << queued;
      }
      at = found + line.size();
    }
  }
}

// A process that ends at once still writes what every thread has gathered for its round.
TEST_F(LoggerTest, ExitWritesTheLinesOtherThreadsGathered) {
  // The child starts afresh rather than as a fork of this process and its writer thread; it
  // writes into a file named after this process, its parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const bool in_child = !GTEST_FLAG_GET(internal_run_death_test).empty();
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() /
      ("logger-exit-" + std::to_string(in_child ? ::getppid() : ::getpid()) + ".err");
  EXPECT_EXIT(
      {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) std::_Exit(1);
        std::promise<void> gathered;
        std::thread([&] {
          round::Join([](std::function<void()>) {});  // its end never comes
          round::AtEnd([] {});
          Print("gathered by a busy thread");
          gathered.set_value();
          for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        }).detach();
        gathered.get_future().wait();
        ExitNow(3);
      },
      ::testing::ExitedWithCode(3), "");
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("gathered by a busy thread"));
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace platform::log
