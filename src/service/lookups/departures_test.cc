#include "service/lookups/departures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace service::lookups {
namespace {

TEST(CheckBaseUrl, AcceptsHttpsOriginsOnly) {
  for (const char* url :
       {"https://example.com", "https://127.0.0.1:8443", "https://a-b.c_d.example",
        "https://[::1]:443", "https://[::1]", "https://[::ffff:127.0.0.1]:8443", "https://host:1",
        "https://host:65535"}) {
    EXPECT_TRUE(CheckBaseUrl(url)) << url;
  }
  for (const char* url : {"",
                          "http://example.com",
                          "https://",
                          "https://example.com/",
                          "https://example.com/api",
                          "https://example.com?x=1",
                          "https://example.com#f",
                          "https://user@example.com",
                          "https://:443",
                          "https://host:",
                          "https://host:0",
                          "https://host:65536",
                          "https://host:12a",
                          "https://host:-1",
                          "https://ex ample.com",
                          "https://[::1",
                          "https://[]",
                          "https://[zz]:443",
                          "https://[:]",
                          "https://[1:2:3]:443",
                          "https://[::1::2]",
                          "HTTPS://example.com",
                          " https://example.com"}) {
    const auto checked = CheckBaseUrl(url);
    ASSERT_FALSE(checked) << url;
    EXPECT_NE(checked.error().text().find("DEPARTURES_BASE_URL"), std::string::npos);
    EXPECT_EQ(checked.error().text().find('\n'), std::string::npos) << "one line";
  }
}

TEST(CheckBaseUrl, ARefusalNeverRepeatsAPasswordOrAQuery) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://user:s3cret@example.com", "\"https://***@example.com\""},
      {"http://user:s3cret@example.com", "\"http://***@example.com\""},
      {"https://a@b:s3cret@example.com:8443/x", "\"https://***@example.com:8443/x\""},
      {"https://example.com?accessToken=123e4567-e89b-12d3-a456-426614174000",
       "\"https://example.com?***\""},
      {"https://example.com/p?s3cret#f", "\"https://example.com/p?***\""},
      // A password typed with a character that would end the user part, a token in a fragment.
      {"https://user:s3cret/x@example.com", "\"https://***@example.com\""},
      {"https://user:s3cret?x#y@example.com", "\"https://***@example.com\""},
      {"https://example.com/#s3cret", "\"https://example.com/#***\""},
  };
  for (const auto& c : cases) {
    const auto checked = CheckBaseUrl(c.url);
    ASSERT_FALSE(checked) << c.url;
    const std::string& text = checked.error().text();
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("426614174000"), std::string::npos) << text;
  }
}

TEST(CheckToken, AcceptsCanonicalUuidsAndNeverRepeatsTheValue) {
  for (const char* token :
       {"123e4567-e89b-12d3-a456-426614174000", "ABCDEFAB-CDEF-ABCD-EFAB-CDEFABCDEFAB"}) {
    EXPECT_TRUE(CheckToken(token)) << token;
  }
  for (const char* token :
       {"", "123e4567e89b12d3a456426614174000", "123e4567-e89b-12d3-a456-42661417400",
        "123e4567-e89b-12d3-a456-4266141740000", "123e4567-e89b-12d3-a456_426614174000",
        "g23e4567-e89b-12d3-a456-426614174000", "{123e4567-e89b-12d3-a456-426614174000}",
        "123e4567-e89b-12d3-a456-42661417400 "}) {
    const auto checked = CheckToken(token);
    ASSERT_FALSE(checked) << token;
    EXPECT_NE(checked.error().text().find("DEPARTURES_TOKEN"), std::string::npos);
    if (*token != '\0') {
      EXPECT_EQ(checked.error().text().find(token), std::string::npos);
    }
  }
}

class LoadDeparturesSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    departuresBaseURL.clear();
    departuresToken.clear();
  }
  void TearDown() override {
    unsetenv(kBaseUrlEnv);
    unsetenv(kTokenEnv);
  }
};

TEST_F(LoadDeparturesSettingsTest, SetsBothFromTheEnvironment) {
  setenv(kBaseUrlEnv, "https://127.0.0.1:9443", 1);
  setenv(kTokenEnv, "123e4567-e89b-12d3-a456-426614174000", 1);
  ASSERT_TRUE(LoadDeparturesSettings());
  EXPECT_EQ(departuresBaseURL, "https://127.0.0.1:9443");
  EXPECT_EQ(departuresToken, "123e4567-e89b-12d3-a456-426614174000");
}

TEST_F(LoadDeparturesSettingsTest, FailsWithoutChangingAnythingWhenOneIsMissingOrMalformed) {
  struct Case {
    const char* url;
    const char* token;
    const char* named;
  };
  for (const Case& c :
       {Case{nullptr, "123e4567-e89b-12d3-a456-426614174000", kBaseUrlEnv},
        Case{"", "123e4567-e89b-12d3-a456-426614174000", kBaseUrlEnv},
        Case{"https://example.com", nullptr, kTokenEnv},
        Case{"https://example.com/", "123e4567-e89b-12d3-a456-426614174000", kBaseUrlEnv},
        Case{"https://example.com", "secret-not-a-uuid", kTokenEnv}}) {
    c.url ? setenv(kBaseUrlEnv, c.url, 1) : unsetenv(kBaseUrlEnv);
    c.token ? setenv(kTokenEnv, c.token, 1) : unsetenv(kTokenEnv);
    const auto loaded = LoadDeparturesSettings();
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().text().find(c.named), std::string::npos) << loaded.error().text();
    EXPECT_EQ(loaded.error().text().find("secret-not-a-uuid"), std::string::npos);
    EXPECT_EQ(departuresBaseURL, "");
    EXPECT_EQ(departuresToken, "");
  }
}

TEST(IfModifiedSince, IsTwoMinutesBackInGmtWithAnUnpaddedDay) {
  // 2024-03-05 09:09:02 UTC.
  const auto sent = std::chrono::system_clock::time_point(std::chrono::seconds(1709629742));
  EXPECT_EQ(IfModifiedSince(sent), "Tue, 5 Mar 2024 09:07:02 GMT");
  // 2024-03-15 00:01:00 UTC: two minutes back crosses midnight.
  const auto after_midnight =
      std::chrono::system_clock::time_point(std::chrono::seconds(1710460860));
  EXPECT_EQ(IfModifiedSince(after_midnight), "Thu, 14 Mar 2024 23:59:00 GMT");
  EXPECT_EQ(HeaderZone().name, "GMT");
  EXPECT_EQ(HeaderZone().offset.count(), 0);
}

TEST(RequestPaths, EscapeEachStationAsOnePathSegment) {
  struct Case {
    const char* from;
    const char* to;
    const char* next;
    const char* all;
  };
  for (const Case& c : {
           Case{"KGX", "EDB", "/next/KGX/to/EDB?accessToken=", "/all/KGX/to/EDB/10?accessToken="},
           Case{"../x", "a/b",
                "/next/..%2Fx/to/a%2Fb?accessToken=", "/all/..%2Fx/to/a%2Fb/10?accessToken="},
           Case{"a?b#c", "50%",
                "/next/a%3Fb%23c/to/50%25?accessToken=", "/all/a%3Fb%23c/to/50%25/10?accessToken="},
           Case{"a b", "\xc3\xa9",
                "/next/a%20b/to/%C3%A9?accessToken=", "/all/a%20b/to/%C3%A9/10?accessToken="},
       }) {
    EXPECT_EQ(NextTrainPath(c.from, c.to), c.next);
    EXPECT_EQ(TrainListPath(c.from, c.to), c.all);
  }
  const std::string with_nul("a\0b", 3);
  EXPECT_EQ(NextTrainPath(with_nul, "x"), "/next/a%00b/to/x?accessToken=");
}

}  // namespace
}  // namespace service::lookups
