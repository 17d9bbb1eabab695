/*
 * Checks the header list for case-blind lookup, replacement in place and repeated fields, and the
 * comparison beneath it for the limits of its folding. The replacement test compares the whole
 * list, because Get would reveal neither a leftover duplicate nor a changed order.
 */
#include "platform/http/headers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace platform::http {
namespace {

using Fields = std::vector<Headers::Field>;

TEST(Headers, NamesMatchWithoutRegardToCase) {
  Headers headers;
  headers.Add("Content-Type", "text/plain");
  EXPECT_TRUE(headers.Has("content-type"));
  EXPECT_EQ(headers.Get("CONTENT-TYPE"), "text/plain");
  EXPECT_FALSE(headers.Has("Content-Typ"));
  EXPECT_EQ(headers.Get("Vary"), "");
}

TEST(Headers, SetReplacesEveryFieldOfTheNameInTheFirstOnesPlace) {
  Headers headers;
  headers.Add("Vary", "Origin");
  headers.Add("Allow", "OPTIONS, GET");
  headers.Add("vary", "Access-Control-Request-Method");
  headers.Set("VARY", "Accept");
  // The name expected is the spelling of the first Add, not the one passed to Set.
  EXPECT_EQ(headers.All(), (Fields{{"Vary", "Accept"}, {"Allow", "OPTIONS, GET"}}));
  headers.Set("X-Frame-Options", "SAMEORIGIN");
  EXPECT_EQ(headers.All().back(), (Headers::Field{"X-Frame-Options", "SAMEORIGIN"}));
}

TEST(Headers, AddKeepsRepeatsInOrderAndRemoveDropsThemAll) {
  Headers headers;
  headers.Add("Vary", "Origin");
  headers.Add("Vary", "Access-Control-Request-Method");
  EXPECT_EQ(headers.Get("vary"), "Origin");
  EXPECT_EQ(headers.All().size(), 2u);
  headers.Remove("VARY");
  EXPECT_TRUE(headers.All().empty());
}

TEST(EqualsIgnoreCase, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(EqualsIgnoreCase("X-Real-IP", "x-real-ip"));
  EXPECT_FALSE(EqualsIgnoreCase("a", "ab"));
  EXPECT_FALSE(EqualsIgnoreCase("[", "{"));  // 0x5B and 0x7B differ by the case bit only
  // These are the UTF-8 forms of é and É, whose last bytes differ by 0x20 alone; bytes from 0x80
  // up are compared unfolded.
  EXPECT_FALSE(EqualsIgnoreCase("\xC3\xA9", "\xC3\x89"));
}

}  // namespace
}  // namespace platform::http
