#include "platform/http/request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

using namespace std::string_literals;

constexpr auto npos = std::string_view::npos;

TEST(RequestHead, TheHeaderEndIsFoundWhereverTheReadsSplitIt) {
  const std::string header = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string data = header + "GET /next HTTP/1.1\r\n";
  EXPECT_EQ(HeaderEnd(data, 0), header.size());
  // The search resumes near what was already searched: every split of the empty line's four
  // bytes between two reads still finds it.
  for (std::size_t cut = 0; cut < header.size(); ++cut) {
    EXPECT_EQ(HeaderEnd(std::string_view(header).substr(0, cut), 0), npos) << cut;
    EXPECT_EQ(HeaderEnd(data, cut), header.size()) << cut;
  }
  EXPECT_EQ(HeaderEnd("GET / HTTP/1.1\nHost: a\n\n", 0), 24u);  // bare line ends, for the parser
  EXPECT_EQ(HeaderEnd("GET / HTTP/1.1\r\nHost: a\r\n", 0), npos);
  EXPECT_EQ(LeadingEmptyLines("\r\n\r\nGET"), 4u);
  EXPECT_EQ(LeadingEmptyLines("\r\n\nGET"), 2u);
  EXPECT_EQ(LeadingEmptyLines("GET"), 0u);
}

TEST(RequestHead, LinesTheParserCannotTakeAreFound) {
  const std::string line(kMaxHeaderLine, 'a');
  // A line's length counts its CR.
  EXPECT_FALSE(HasOverlongField("GET / HTTP/1.1\r\nX: " + line.substr(4) + "\r\n\r\n"));
  EXPECT_TRUE(HasOverlongField("GET / HTTP/1.1\r\nX: " + line.substr(3) + "\r\n\r\n"));
  // The request line has a limit of its own (the header's size).
  EXPECT_FALSE(HasOverlongField("GET /" + line + " HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(HasFoldedLine("GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n"));
  EXPECT_TRUE(HasFoldedLine("GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n"));
  EXPECT_FALSE(HasFoldedLine("GET / HTTP/1.1\r\nX: a b\tc\r\n\r\n"));
}

TEST(RequestHead, BytesAfterWhichNoHeaderEndCanComeAreRefused) {
  const struct {
    std::string data;
    bool refused;
  } cases[] = {
      {"GET / HTTP/1.1\r\nX: a\tb \xc3\xa9\xff\r\n", false},  // tabs and bytes beyond ASCII
      {"GET / HTTP/1.1\r\nX: a\r", false},                    // its LF may come next
      {"GET / HTTP/1.1\r\r\n", true},
      {"GET / HTTP/1.1\nX: a", true},
      {"GET / HTTP/1.1\r\nX: a\0b"s, true},
      {"GET / HTTP/1.1\r\nX: \x7f", true},
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", true},  // a TLS ClientHello
  };
  for (const auto& c : cases) {
    std::size_t checked = 0;
    EXPECT_EQ(HeaderBytesRefused(c.data, checked), c.refused) << c.data;
    // Fed a byte at a time, the same verdict, and nothing is looked at twice but a last CR.
    bool refused = false;
    checked = 0;
    for (std::size_t n = 1; n <= c.data.size() && !refused; ++n) {
      refused = HeaderBytesRefused(std::string_view(c.data).substr(0, n), checked);
      if (!refused) {
        EXPECT_GE(checked + 1, n);
      }
    }
    EXPECT_EQ(refused, c.refused) << c.data;
  }
}

TEST(RequestHead, HostValuesThatWouldChangeARedirectsTargetAreRefused) {
  for (const char* taken : {"", "example.com", "EXAMPLE.com.", "127.0.0.1:8090", "[::1]",
                            "[::1]:8090", "a_b~c%41:", "xn--bcher-kva.example:443"}) {
    EXPECT_TRUE(IsHostFieldValue(taken)) << taken;
  }
  for (const char* refused : {"evil.example/x?", "a b", "user@example.com", "example.com#",
                              "example.com:80/", "example.com:8o", "::1", "[::1", "[]", "[::1]x",
                              "[::1]:80]", "a%4", "a%zz", "a\\b", "caf\xc3\xa9"}) {
    EXPECT_FALSE(IsHostFieldValue(refused)) << refused;
  }
}

}  // namespace
}  // namespace platform::http
