/*
 * Runs HttpsLocation alone, without a router: a table of hosts, targets and ports is checked
 * against one fixed fallback host, then an IPv6 fallback is tried.
 */
#include "platform/host/https_redirect.h"

#include <gtest/gtest.h>

namespace platform::host {
namespace {

TEST(HttpsLocation, KeepsHostAndRequestUriAndNamesTheHttpsPortUnlessStandard) {
  // With "example.com:8080" and port 8443, the plain port is cut off before the HTTPS port is
  // appended, which gives example.com:8443.
  const struct {
    const char* host;
    const char* target;
    std::uint16_t port;
    const char* location;
  } cases[] = {
      {"example.com", "/a/b?x=1", 443, "https://example.com/a/b?x=1"},
      {"example.com:80", "/", 443, "https://example.com/"},
      {"example.com:8080", "/p", 8443, "https://example.com:8443/p"},
      {"[::1]:80", "/p", 443, "https://[::1]/p"},
      {"", "/p?q", 443, "https://fallback.example/p?q"},  // HTTP/1.0 without Host
      {"example.com", "http://example.com/abs?q=1", 443, "https://example.com/abs?q=1"},
      {"example.com", "http://example.com", 443, "https://example.com/"},
      {"example.com", "http://example.com?q=1", 443, "https://example.com/?q=1"},
      {"example.com", "/%2e%2e/x?a=%20", 443, "https://example.com/%2e%2e/x?a=%20"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ carries on after a mismatch, so the streamed host and target tell which row
    // failed.
    EXPECT_EQ(HttpsLocation(c.host, c.target, c.port, "fallback.example"), c.location)
        << c.host << " " << c.target;
  }
  // Without a Host on a server listening on an IPv6 address.
  EXPECT_EQ(HttpsLocation("", "/p", 8443, "::1"), "https://[::1]:8443/p");
}

}  // namespace
}  // namespace platform::host
