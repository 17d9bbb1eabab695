/*
 * Checks strict decoding of departure boards and parsing of RFC 3339 times by calling the two
 * public functions on literal texts. The cases run from a full nested record, through absent,
 * null, duplicate and oddly cased members, to damaged bytes, escapes, deep nesting and exact error
 * texts. Time parsing is tested directly and again through generatedAt, where a bad time has to
 * fail the whole decode. The tests share no state, so their order does not matter.
 */
#include "service/trains/all_departures.h"

#include <gtest/gtest.h>

namespace service::trains {
namespace {

using std::chrono::system_clock;

// The members that are dropped after the JSON check hold an object, a number and an array here, so
// a decoder that gave them a text type would fail on this body.
TEST(DecodeAllDepartures, ReadsNestedRecordsAndSkipsUnknownAndAnyMembers) {
  const auto decoded = DecodeAllDepartures(R"({
    "generatedAt": "2024-03-05T09:07:02.25Z", "locationName": "London", "crs": "LDN",
    "filterLocationName": {"deep": [1, 2, {"x": null}]}, "filtercrs": 7, "filterType": -3,
    "nrccMessages": [{"value": "Strike"}], "platformAvailable": true,
    "areServicesAvailable": false, "unknown": "skipped",
    "departures": [
      {"crs": "BHM", "service": {"origin": [{"locationName": "A", "crs": "AAA", "via": 1,
                                             "assocIsCancelled": true}],
                                 "destination": null, "sta": "12:04", "eta": "12:06",
                                 "std": "12:05", "etd": "On time", "operator": "XC",
                                 "serviceType": 1, "length": 8, "formation": [true],
                                 "isCancelled": false, "serviceID": "id1"}},
      null
    ]})");
  // This is an ASSERT because the lines below dereference the result, and a failed decode holds no
  // record.
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->location_name, "London");
  EXPECT_EQ(decoded->crs, "LDN");
  EXPECT_EQ(decoded->filter_type, -3);
  ASSERT_TRUE(decoded->nrcc_messages);
  EXPECT_EQ(decoded->nrcc_messages->at(0).value, "Strike");
  EXPECT_TRUE(decoded->platform_available);
  // 1709629622 is 2024-03-05T09:07:02Z in whole seconds. The .25 is lost in to_time_t, so
  // fractions are checked in the ParseRfc3339 tests instead.
  EXPECT_EQ(system_clock::to_time_t(decoded->generated_at), 1709629622);
  ASSERT_TRUE(decoded->departures);
  // The null element keeps its place in the list, which is what makes at(1) below valid.
  ASSERT_EQ(decoded->departures->size(), 2u);
  const Departure& first = decoded->departures->front();
  EXPECT_EQ(first.crs, "BHM");
  ASSERT_TRUE(first.service.origin);
  EXPECT_EQ(first.service.origin->at(0).crs, "AAA");
  EXPECT_TRUE(first.service.origin->at(0).assoc_is_cancelled);
  EXPECT_FALSE(first.service.destination);
  EXPECT_EQ(first.service.sta, "12:04");
  EXPECT_EQ(first.service.std_time, "12:05");
  EXPECT_EQ(first.service.etd, "On time");
  EXPECT_EQ(first.service.operator_name, "XC");
  EXPECT_EQ(first.service.length, 8);
  EXPECT_EQ(first.service.service_id, "id1");
  // A null element is an empty departure.
  EXPECT_FALSE(decoded->departures->at(1).service.origin);
}

TEST(DecodeAllDepartures, KeepsAbsentNullAndEmptyListsApart) {
  // The optional itself is tested here, not the list's size: false means that no list was given.
  EXPECT_FALSE(DecodeAllDepartures("{}")->departures);
  EXPECT_FALSE(DecodeAllDepartures(R"({"departures": null})")->departures);
  const auto empty = DecodeAllDepartures(R"({"departures": []})");
  ASSERT_TRUE(empty && empty->departures);
  EXPECT_TRUE(empty->departures->empty());
  const auto no_origin = DecodeAllDepartures(R"({"departures": [{"service": {"origin": []}}]})");
  ASSERT_TRUE(no_origin);
  // An empty array inside a nested record must also leave the optional set, so presence is what
  // counts here.
  ASSERT_TRUE(no_origin->departures->front().service.origin);
}

// The exact-then-ignoring-case order decides which field a key belongs to. It does not rank two
// members that reach the same field: in the last check "CRS" beats the exact "crs" because it
// comes later in the text.
TEST(DecodeAllDepartures, MatchesKeysExactlyFirstThenIgnoringCase) {
  const auto decoded = DecodeAllDepartures(
      R"({"LOCATIONNAME": "upper", "Crs": "c", "departures": [{"SERVICE": {"STA": "1", "Std": "2"}}]})");
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->location_name, "upper");
  EXPECT_EQ(decoded->crs, "c");
  EXPECT_EQ(decoded->departures->front().service.sta, "1");
  EXPECT_EQ(decoded->departures->front().service.std_time, "2");
  // Two members on one field: the later one wins.
  EXPECT_EQ(DecodeAllDepartures(R"({"crs": "a", "CRS": "b"})")->crs, "b");
}

TEST(DecodeAllDepartures, NullTopLevelAndNullMembersGiveEmptyValues) {
  // The spaces around null also check that white space on both sides of the value is accepted.
  const auto top = DecodeAllDepartures(" null ");
  ASSERT_TRUE(top);
  EXPECT_FALSE(top->departures);
  const auto members = DecodeAllDepartures(
      R"({"crs": null, "filterType": null, "platformAvailable": null, "generatedAt": null,
          "departures": [{"service": null}]})");
  ASSERT_TRUE(members) << members.error().text();
  EXPECT_EQ(members->crs, "");
  EXPECT_EQ(members->filter_type, 0);
  EXPECT_EQ(members->generated_at, system_clock::time_point{});
}

// Each bad byte gives its own U+FFFD, not each bad sequence: the cut-short E2 82 gives two, and so
// does the overlong C0 AF. Valid sequences beside them, such as C3 A9, must come through
// unchanged.
TEST(DecodeAllDepartures, ReplacesInvalidUtf8InTexts) {
  // The literal is split after \xff because a hex escape takes in all hex digits that follow, so a
  // "b" directly behind it would become part of the escape.
  const struct {
    std::string text;  // as the service wrote it
    std::string read;
  } cases[] = {
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xff", "\xEF\xBF\xBD"},
      {"\xC3\xA9t\xC3\xA9\x80\x80", "\xC3\xA9t\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"ab\xE2\x82", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut short
      {"\xC0\xAF"
       "x",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "x"},  // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    // The bytes go between the quotes as they are, so a case text must not hold a quote, a
    // backslash or a control character, which would change or break the JSON itself.
    const auto decoded = DecodeAllDepartures("{\"crs\": \"" + c.text + "\"}");
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(decoded->crs, c.read) << c.text;
  }
}

TEST(DecodeAllDepartures, ChecksEveryMemberAlsoOneThatALaterDuplicateReplaces) {
  // In each body the first member has a wrong value and its later duplicate a good one, so a
  // decoder that looked only at the winning member would accept them all.
  for (const char* body : {
           R"({"filterType": 1.5, "filterType": 1})",
           R"({"crs": 5, "CRS": "b"})",
           R"({"departures": [{"service": {"origin": 1, "origin": []}}]})",
           R"({"departures": {}, "departures": []})",
       }) {
    EXPECT_FALSE(DecodeAllDepartures(body)) << body;
  }
  // The counterpart of the bodies above: when both duplicates fit, the decode succeeds and the
  // later value stays.
  const auto both_fit = DecodeAllDepartures(R"({"filterType": 1, "filterType": 2})");
  ASSERT_TRUE(both_fit);
  EXPECT_EQ(both_fit->filter_type, 2);
  // A later list replaces an earlier one whole; a later record of the same member is read into
  // the same record.
  const auto twice = DecodeAllDepartures(R"({"departures": [{"crs": "A"}, {"crs": "B"}],
      "departures": [{"crs": "C", "service": {"sta": "1", "origin": [{"crs": "X"}]},
                      "service": {"eta": "2", "destination": [{"crs": "Y"}]}}]})");
  ASSERT_TRUE(twice) << twice.error().text();
  // One element, not three: the second list drops "A" and "B" instead of adding to them.
  ASSERT_EQ(twice->departures->size(), 1u);
  const Departure& only = twice->departures->front();
  EXPECT_EQ(only.crs, "C");
  // sta comes from the first "service" and eta from the second, so the second record must not
  // reset fields that it does not name.
  EXPECT_EQ(only.service.sta, "1");
  EXPECT_EQ(only.service.eta, "2");
  ASSERT_TRUE(only.service.origin);
  EXPECT_EQ(only.service.origin->at(0).crs, "X");
  ASSERT_TRUE(only.service.destination);

  // A later null empties what an earlier member of the same name set.
  const auto emptied = DecodeAllDepartures(R"({"crs": "A", "crs": null, "filterType": 3,
      "filterType": null, "platformAvailable": true, "platformAvailable": null,
      "generatedAt": "2024-03-05T09:07:02Z", "generatedAt": null,
      "nrccMessages": [{"value": "v", "value": null}],
      "departures": [{"service": {"sta": "1", "origin": [], "origin": null}},
                     {"service": {"sta": "2"}, "service": null}]})");
  ASSERT_TRUE(emptied) << emptied->crs;
  EXPECT_EQ(emptied->crs, "");
  EXPECT_EQ(emptied->filter_type, 0);
  EXPECT_FALSE(emptied->platform_available);
  EXPECT_EQ(emptied->generated_at, std::chrono::system_clock::time_point{});
  EXPECT_EQ(emptied->nrcc_messages->at(0).value, "");
  ASSERT_EQ(emptied->departures->size(), 2u);
  // Only origin was nulled inside this record, so sta from the same record has to survive.
  EXPECT_EQ(emptied->departures->at(0).service.sta, "1");
  EXPECT_FALSE(emptied->departures->at(0).service.origin);
  // Here the whole service is nulled after it was filled, so all of it goes back to empty, unlike
  // the merge of two records above.
  EXPECT_EQ(emptied->departures->at(1).service.sta, "");
  EXPECT_FALSE(DecodeAllDepartures(R"({"departures": [], "departures": null})")->departures);
}

// The text names the nearest key as the body spells it, hence "CRS". A list element has no key of
// its own, so the 7 in "departures" is reported under the list's key, and the top level has the
// empty key. With two misfits in one body, the first is reported.
TEST(DecodeAllDepartures, SaysWhichMemberDidNotFitAndPutsSyntaxErrorsFirst) {
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"crs": 5, "filterType": "x"})", R"(json: cannot unmarshal member "crs" into text)"},
      {R"({"CRS": [1]})", R"(json: cannot unmarshal member "CRS" into text)"},
      {R"({"departures": [{}, 7]})",
       R"(json: cannot unmarshal member "departures" into an object)"},
      {R"({"departures": [{"service": {"origin": [{"crs": "a"}, [] ]}}]})",
       R"(json: cannot unmarshal member "origin" into an object)"},
      {R"({"departures": [{"service": {"length": 2.5}}]})",
       R"(json: cannot unmarshal member "length" into a 64-bit integer)"},
      {R"({"nrccMessages": {}})", R"(json: cannot unmarshal member "nrccMessages" into a list)"},
      {R"({"generatedAt": true})",
       R"(json: cannot unmarshal member "generatedAt" into an RFC 3339 time)"},
      {"5", R"(json: cannot unmarshal member "" into an object)"},
      {R"({"crs": 5} x)", "json: extra data after the value"},
  };
  for (const auto& c : cases) {
    const auto decoded = DecodeAllDepartures(c.body);
    ASSERT_FALSE(decoded) << c.body;
    EXPECT_EQ(decoded.error().text(), c.error) << c.body;
  }
  // A syntax error after a member that does not fit is the one reported.
  const auto broken = DecodeAllDepartures(R"({"crs": 5, "x": [1,})");
  // ParseJsonTree reads the whole body before it hands out a tree, so the broken array is met
  // before the wrong type of "crs" can be judged.
  ASSERT_FALSE(broken);
  // Only the absence of the misfit wording is checked, because the text of a syntax error comes
  // from Boost.JSON.
  EXPECT_EQ(broken.error().text().find("cannot unmarshal"), std::string::npos)
      << broken.error().text();
}

TEST(DecodeAllDepartures, ReadsEscapedLoneSurrogatesAsReplacementCharacters) {
  const struct {
    const char* body;
    const char* crs;
  } cases[] = {
      {R"({"crs": "a\ud800b"})",
       "a\xEF\xBF\xBD"
       "b"},
      {R"({"crs": "\udc00"})", "\xEF\xBF\xBD"},
      {R"({"crs": "\ud800\u0041"})",
       "\xEF\xBF\xBD"
       "A"},
      {R"({"crs": "\ud800\ud800\udc00"})",
       "\xEF\xBF\xBD"
       "\xF0\x90\x80\x80"},
      {R"({"crs": "\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {R"({"crs": "\\ud800"})", "\\ud800"},
  };
  for (const auto& c : cases) {
    const auto decoded = DecodeAllDepartures(c.body);
    ASSERT_TRUE(decoded) << c.body << ": " << decoded.error().text();
    EXPECT_EQ(decoded->crs, c.crs) << c.body;
  }
  // A lone surrogate in a key reads the same way, so the key matches no field.
  EXPECT_EQ(DecodeAllDepartures(R"({"cr\udc00s": "x"})")->crs, "");
}

TEST(DecodeAllDepartures, IgnoringCaseAlsoFoldsTheLettersThatMeetAscii) {
  // LONG S folds to s.
  const auto decoded = DecodeAllDepartures(
      "{\"departures\": [{\"\xC5\xBF"
      "ervice\": {\"origin\": [], \"\xC5\xBF"
      "ta\": \"1\"}}], \"LOCATIONNAME\": \"x\", \"cr\xC5\xBF\": \"y\"}");
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->departures->front().service.sta, "1");
  EXPECT_EQ(decoded->location_name, "x");
  EXPECT_EQ(decoded->crs, "y");
  // Letters that only look alike, or fold to more than one letter, do not stand in for ASCII ones.
  EXPECT_EQ(DecodeAllDepartures("{\"cr\xC3\x9F\": \"x\"}")->crs, "");
  // C4 B1 is the dotless i. The key counts as unknown, so the decode succeeds and the field keeps
  // its default; the value is true so that a wrong match would show.
  EXPECT_FALSE(DecodeAllDepartures("{\"platformAva\xC4\xB1lable\": true}")->platform_available);
}

TEST(DecodeAllDepartures, TakesDeepAnyMembersUpToTheNestingLimit) {
  // Builds a body whose dropped member holds `depth` arrays inside each other. The enclosing
  // object adds one more level.
  const auto nested = [](int depth) {
    return R"({"crs": "c", "filtercrs": )" + std::string(depth, '[') + std::string(depth, ']') +
           "}";
  };
  // 9990 arrays and the object make 9991 levels, under the max_depth of 10000 set in
  // ParseJsonTree. The limit also covers members that are dropped, since they are parsed like the
  // rest.
  const auto deep = DecodeAllDepartures(nested(9990));
  ASSERT_TRUE(deep) << deep.error().text();
  EXPECT_EQ(deep->crs, "c");
  EXPECT_FALSE(DecodeAllDepartures(nested(10001)));
}

TEST(DecodeAllDepartures, RefusesWhatDoesNotFit) {
  // Some of these are near misses: 1e2 is a whole number but is written with an exponent,
  // 9223372036854775808 is one above the largest signed 64-bit value, and February 30 fails even
  // in the leap year 2024. The last two times lack the "T" and the offset.
  for (const char* body : {
           "",
           "{} x",
           "{}{}",
           "[]",
           "\"text\"",
           R"({"filterType": 1.5})",
           R"({"filterType": 1e2})",
           R"({"filterType": 9223372036854775808})",
           R"({"filterType": "1"})",
           R"({"crs": 5})",
           R"({"platformAvailable": "true"})",
           R"({"departures": {}})",
           R"({"departures": [5]})",
           R"({"departures": [{"service": []}]})",
           R"({"departures": [{"service": {"origin": [{"crs": false}]}}]})",
           R"({"nrccMessages": [{"value": []}]})",
           R"({"generatedAt": "yesterday"})",
           R"({"generatedAt": 1709629622})",
           R"({"generatedAt": "2024-02-30T00:00:00Z"})",
           R"({"generatedAt": "2024-03-05 09:07:02Z"})",
           R"({"generatedAt": "2024-03-05T09:07:02"})",
       }) {
    EXPECT_FALSE(DecodeAllDepartures(body)) << body;
  }
  // Extremes that do fit.
  EXPECT_EQ(DecodeAllDepartures(R"({"filterType": -9223372036854775808})")->filter_type, INT64_MIN);
  // Minus zero has no fraction or exponent, so it must count as an integer.
  EXPECT_TRUE(DecodeAllDepartures(R"({"filterType": -0})"));
}

TEST(ParseRfc3339, ReadsFractionsAndOffsets) {
  // Gives nanoseconds since the epoch, or -1 for a refused text, which cannot be mistaken for the
  // positive values expected below.
  const auto at = [](const char* text) {
    auto t = ParseRfc3339(text);
    return t ? std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count()
             : -1;
  };
  EXPECT_EQ(at("2024-03-05T09:07:02Z"), 1709629622000000000);
  // The offset is taken away to reach UTC: 10:07:02 at +01:00 is 09:07:02Z, and 08:37:02 at -00:30
  // in the next line is the same instant.
  EXPECT_EQ(at("2024-03-05T10:07:02+01:00"), 1709629622000000000);
  EXPECT_EQ(at("2024-03-05T08:37:02-00:30"), 1709629622000000000);
  // All nine digits survive only where system_clock ticks in nanoseconds; a coarser clock would
  // fail this line.
  EXPECT_EQ(at("2024-03-05T09:07:02.123456789Z"), 1709629622123456789);
  // Fraction digits count by their place, so .5 is 500000000 nanoseconds, not 5.
  EXPECT_EQ(at("2024-03-05T09:07:02.5Z"), 1709629622500000000);
  EXPECT_EQ(at("2024-02-29T00:00:00Z"), 1709164800000000000);
  // In order: a point without digits, hour 24, month 13, an offset without its colon, text after
  // the end, February 29 in a common year, and second 60, which is refused although it can mark a
  // leap second.
  for (const char* bad : {"2024-03-05T09:07:02.Z", "2024-03-05T24:00:00Z", "2024-13-01T00:00:00Z",
                          "2024-03-05T09:07:02+0100", "2024-03-05T09:07:02+01:00x",
                          "2023-02-29T00:00:00Z", "2024-03-05T09:07:60Z"}) {
    EXPECT_FALSE(ParseRfc3339(bad)) << bad;
  }
}

// A 64-bit count of nanoseconds reaches from about 1677 to 2262. Years outside that range must
// still parse and must not overflow into an unrelated date.
TEST(ParseRfc3339, YearsBeyondTheClockAreHeldAtItsEnds) {
  using std::chrono::system_clock;
  const auto early = ParseRfc3339("1012-03-05T09:07:02Z");
  // The negative offset moves this time on into year 10000 in UTC, past the last four-digit year.
  const auto late = ParseRfc3339("9999-12-31T23:59:59.999999999-23:59");
  ASSERT_TRUE(early);
  ASSERT_TRUE(late);
  EXPECT_LT(*early, ParseRfc3339("1678-01-01T00:00:00Z").value());
  // The held value lies strictly inside the clock's range, not on its limit. The check against
  // max() below asks the same of the late end.
  EXPECT_GT(*early, system_clock::time_point::min());
  EXPECT_GT(*late, ParseRfc3339("2262-01-01T00:00:00Z").value());
  EXPECT_LT(*late, system_clock::time_point::max());
  // The positive offset puts this instant before year 0 in UTC, and the decode must still succeed.
  EXPECT_TRUE(DecodeAllDepartures(R"({"generatedAt": "0000-01-01T00:00:00+23:59"})"));
}

}  // namespace
}  // namespace service::trains
