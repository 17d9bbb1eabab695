#include "platform/acme/client_hello.h"

#include <gtest/gtest.h>

#include "platform/acme/tls_test_support.h"

namespace platform::acme {
namespace {

using State = HelloPeek::State;

TEST(PeekServerName, FindsTheNameOnceTheWholeHelloIsThere) {
  const std::string hello = testing::ClientHelloBytes({.server_name = "test.example"});
  ASSERT_GT(hello.size(), 100u);
  const HelloPeek whole = PeekServerName(hello);
  EXPECT_EQ(whole.state, State::kName);
  EXPECT_EQ(whole.name, "test.example");
  for (std::size_t cut :
       {std::size_t{0}, std::size_t{3}, std::size_t{5}, hello.size() / 2, hello.size() - 1}) {
    EXPECT_EQ(PeekServerName(std::string_view(hello).substr(0, cut)).state, State::kNeedMore)
        << cut;
  }
}

TEST(PeekServerName, TellsAHelloWithoutANameFromTrafficThatIsNotTls) {
  EXPECT_EQ(PeekServerName(testing::ClientHelloBytes({})).state, State::kNoName);
  EXPECT_EQ(PeekServerName("GET / HTTP/1.1\r\nHost: x\r\n\r\n").state, State::kNotTls);
  // A record that claims a handshake but holds another message.
  EXPECT_EQ(PeekServerName(std::string("\x16\x03\x01\x00\x04\x02\x00\x00\x00", 9)).state,
            State::kNotTls);
}

TEST(PeekServerName, JoinsAHelloSplitOverTwoRecords) {
  const std::string hello = testing::ClientHelloBytes({.server_name = "split.example"});
  const std::string body = hello.substr(5);
  const std::size_t half = body.size() / 2;
  auto record = [](std::string_view fragment) {
    std::string r = "\x16\x03\x01";
    r += static_cast<char>(fragment.size() >> 8);
    r += static_cast<char>(fragment.size() & 0xff);
    r += fragment;
    return r;
  };
  const std::string split =
      record(std::string_view(body).substr(0, half)) + record(std::string_view(body).substr(half));
  EXPECT_EQ(PeekServerName(split).name, "split.example");
}

}  // namespace
}  // namespace platform::acme
