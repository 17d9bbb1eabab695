/*
 * Runs JSON bodies through DecodeAllDepartures and FirstTrain to check which times are picked,
 * then compares EncodeNextTrain's output for hand-built values byte for byte.
 */
#include "service/trains/next_train.h"

#include <gtest/gtest.h>

namespace service::trains {
namespace {

TEST(FirstTrain, PicksTheFirstDeparturesTimes) {
  struct Case {
    const char* body;
    const char* sta;
    const char* eta;
  };
  // The first two rows carry times but expect "No Service" because origin is absent or null, while
  // an empty array is enough to report them. The row with empty sta and std has no eta or etd
  // either, and expects empty texts.
  const Case cases[] = {
      {R"({"departures": [{"service": {"sta": "12:04", "eta": "12:06"}}]})", "No Service",
       "No Service"},
      {R"({"departures": [{"service": {"origin": null, "sta": "12:04"}}]})", "No Service",
       "No Service"},
      {R"({"departures": [{"service": {"origin": [], "sta": "12:04", "eta": "12:06"}}]})", "12:04",
       "12:06"},
      {R"({"departures": [{"service": {"origin": [], "std": "12:05", "etd": "On time"}}]})",
       "12:05", "On time"},
      {R"({"departures": [{"service": {"origin": [], "sta": "", "std": ""}}]})", "", ""},
      {R"({"departures": [{"service": {"origin": [{}], "sta": "1", "eta": "2"}},
                          {"service": {"origin": [{}], "sta": "3", "eta": "4"}}]})",
       "1", "2"},
      // No departure at all has no times to give.
      {R"({"departures": []})", "No Service", "No Service"},
      {R"({"departures": null})", "No Service", "No Service"},
      {"{}", "No Service", "No Service"},
      {"null", "No Service", "No Service"},
  };
  for (const Case& c : cases) {
    const auto decoded = DecodeAllDepartures(c.body);
    // A failed decode ends the test here, before the result is dereferenced; the EXPECT checks
    // below let later rows run.
    ASSERT_TRUE(decoded) << c.body;
    const NextTrain train = FirstTrain(*decoded);
    EXPECT_EQ(train.sta, c.sta) << c.body;
    EXPECT_EQ(train.eta, c.eta) << c.body;
  }
}

TEST(EncodeNextTrain, WritesCompactMembersInOrderWithHtmlSafeEscapes) {
  EXPECT_EQ(EncodeNextTrain({"12:04", "On time"}), R"({"sta":"12:04","eta":"On time"})");
  EXPECT_EQ(EncodeNextTrain({"", ""}), R"({"sta":"","eta":""})");
  EXPECT_EQ(EncodeNextTrain({"<a&b>", "\"q\\"}), R"({"sta":"\u003ca\u0026b\u003e","eta":"\"q\\"})");
  EXPECT_EQ(EncodeNextTrain({"\n\r\t\x01\x7f", "\xE2\x80\xA8\xE2\x80\xA9"}),
            "{\"sta\":\"\\n\\r\\t\\u0001\x7f\",\"eta\":\"\\u2028\\u2029\"}");
  // Valid multi-byte text passes unchanged; each invalid byte becomes \ufffd.
  EXPECT_EQ(EncodeNextTrain({"caf\xC3\xA9 \xF0\x9F\x9A\x86",
                             "a\xff\xC3"
                             "b\xED\xA0\x80"}),
            "{\"sta\":\"caf\xC3\xA9 \xF0\x9F\x9A\x86\","
            "\"eta\":\"a\\ufffd\\ufffdb\\ufffd\\ufffd\\ufffd\"}");
}

}  // namespace
}  // namespace service::trains
