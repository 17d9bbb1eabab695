// The event loop's answer to a socket closed with its read under way goes to that read alone.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using boost::system::error_code;

// How the test's thread runs the loop until `done`, or gives up after a few seconds (a
// completion that never comes is a failure, not a hang).
using RunUntil = std::function<void(asio::io_context&, const std::function<bool()>& done)>;

struct WayToRun {
  const char* name;
  RunUntil run_until;

  friend void PrintTo(const WayToRun& way, std::ostream* out) { *out << way.name; }
};

// As a server's I/O thread does: the ready handlers, then a wait without a time limit (here a
// look without waiting, so that a completion that never comes cannot hang the test).
void PollUntil(asio::io_context& context, const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    context.restart();
    if (context.poll() == 0) std::this_thread::yield();
  }
}

// With a time limit on each wait: the loop then sets a short timeout of its own and removes it.
void WaitUntil(asio::io_context& context, const std::function<bool()>& done) {
  context.restart();
  while (!done() && context.run_one_for(std::chrono::seconds(5)) > 0) {
  }
}

class ClosedSocketReads : public ::testing::TestWithParam<WayToRun> {};

// On io_uring every close of a socket with a read under way hands the kernel a cancellation,
// which the kernel answers. The others' reads and closes here are more than a ring's worth of
// submissions, so that the closes reuse the ring slots of reads still under way, the lone
// one's among them: an answer that came back tagged as the slot's earlier submission would end
// that read.
TEST_P(ClosedSocketReads, EndOnlyTheirOwnReads) {
  constexpr int kOthers = 600;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t wanted = 2 * kOthers + 64;
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(limit.rlim_max, wanted);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < wanted) GTEST_SKIP() << "too few descriptors for the test";
  const RunUntil& run_until = GetParam().run_until;

  asio::io_context context(1);
  stream_protocol::socket lone(context);
  stream_protocol::socket lone_peer(context);
  asio::local::connect_pair(lone, lone_peer);
  char lone_buffer[16];
  std::optional<error_code> lone_ended;
  std::size_t lone_read = 0;
  lone.async_read_some(asio::buffer(lone_buffer), [&](const error_code& ec, std::size_t n) {
    lone_ended = ec;
    lone_read = n;
  });
  context.poll();

  std::vector<std::unique_ptr<stream_protocol::socket>> others;
  std::vector<std::unique_ptr<stream_protocol::socket>> peers;
  char other_buffer[16];
  int others_aborted = 0;
  for (int i = 0; i < kOthers; ++i) {
    others.push_back(std::make_unique<stream_protocol::socket>(context));
    peers.push_back(std::make_unique<stream_protocol::socket>(context));
    asio::local::connect_pair(*others.back(), *peers.back());
    others.back()->async_read_some(asio::buffer(other_buffer),
                                   [&](const error_code& ec, std::size_t) {
                                     if (ec == asio::error::operation_aborted) ++others_aborted;
                                   });
  }
  context.poll();
  for (auto& other : others) other->close();
  run_until(context, [&] { return others_aborted == kOthers || lone_ended.has_value(); });
  EXPECT_EQ(others_aborted, kOthers) << "every closed socket's read ends, as aborted";
  ASSERT_FALSE(lone_ended) << "the lone read ended before its peer wrote: "
                           << lone_ended->message();

  asio::write(lone_peer, asio::buffer(std::string_view("ping")));
  run_until(context, [&] { return lone_ended.has_value(); });
  ASSERT_TRUE(lone_ended);
  EXPECT_FALSE(*lone_ended) << lone_ended->message();
  EXPECT_EQ(std::string(lone_buffer, lone_read), "ping");
}

INSTANTIATE_TEST_SUITE_P(EventLoop, ClosedSocketReads,
                         ::testing::Values(WayToRun{"Polled", PollUntil},
                                           WayToRun{"WithATimeLimit", WaitUntil}),
                         [](const ::testing::TestParamInfo<WayToRun>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace platform
