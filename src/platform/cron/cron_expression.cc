/*
 * Turns the text of a schedule into five 64-bit masks, one bit per allowed value, and tests
 * calendar moments against them. Parse cuts the text at blanks into fields, ParseField cuts a
 * field at commas, and ParseItem cuts an item at its slash and dash and adds the chosen bits to
 * the field's mask. The first failure ends the parse and is passed up unchanged. Matching needs no
 * text any more: MomentAt turns a time point into numbers, and each number picks one bit to look
 * up.
 */
#include "platform/cron/cron_expression.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace platform::cron {
namespace {

struct FieldRange {
  const char* name;
  int min;
  int max;
  // Where "*" and "a/step" end: `max` but for the day of the week, whose 7 only names Sunday
  // again (so "1/2" is Monday, Wednesday and Friday, not Sunday too).
  int last;
  // Three-letter names for the values from `min`, or null.
  const std::array<const char*, 12>* names;
};

constexpr std::array<const char*, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                     "jul", "aug", "sep", "oct", "nov", "dec"};
// Filled up with nulls to the length of the month table, so that one pointer type in FieldRange
// fits both; ReadValue skips the nulls.
constexpr std::array<const char*, 12> kDayNames = {
    "sun", "mon", "tue", "wed", "thu", "fri", "sat", nullptr, nullptr, nullptr, nullptr, nullptr};
// Day of the week goes to 7 so that 7 can be read as Sunday.
constexpr std::array<FieldRange, 5> kFields = {{{"minute", 0, 59, 59, nullptr},
                                                {"hour", 0, 23, 23, nullptr},
                                                {"day of month", 1, 31, 31, nullptr},
                                                {"month", 1, 12, 12, &kMonthNames},
                                                {"day of week", 0, 7, 6, &kDayNames}}};

// Keeps empty parts, which callers rely on to refuse them: "1,,2" gives "1", "" and "2". The
// result has at least one part, even for empty text, so reading part 0 needs no check. The parts
// point into `text` and own nothing.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

Error Invalid(const FieldRange& field, std::string_view item, std::string_view why) {
  return Error::Plain("cron: invalid " + std::string(field.name) + " \"" + std::string(item) +
                      "\": " + std::string(why));
}

// Reads a decimal number or, where the field has them, a three-letter name; -1 when it is neither.
int ReadValue(const FieldRange& field, std::string_view text) {
  // The length limit also keeps the sum below from overflowing: four digits reach 9999 at most.
  if (text.empty() || text.size() > 4) return -1;
  if (std::isdigit(static_cast<unsigned char>(text[0]))) {
    int value = 0;
    for (char c : text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
      value = value * 10 + (c - '0');
    }
    return value;
  }
  if (field.names == nullptr || text.size() != 3) return -1;
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::size_t i = 0; i < field.names->size(); ++i) {
    const char* name = (*field.names)[i];
    // Names count from the field's minimum: "mar" has index 2 and months start at 1, so it reads
    // as 3.
    if (name != nullptr && lower == name) return field.min + static_cast<int>(i);
  }
  return -1;
}

// Adds the values that one item of a field selects to `bits`.
Status ParseItem(const FieldRange& field, std::string_view item, std::uint64_t& bits) {
  if (item.empty()) return Fail(Invalid(field, item, "empty item"));
  const auto slash = Split(item, '/');
  if (slash.size() > 2) return Fail(Invalid(field, item, "more than one step"));
  int step = 1;
  if (slash.size() == 2) {
    step = slash[1].empty() || !std::isdigit(static_cast<unsigned char>(slash[1][0]))
               ? -1
               : ReadValue(FieldRange{field.name, 0, 0, 0, nullptr}, slash[1]);
    if (step <= 0) return Fail(Invalid(field, item, "the step must be a positive number"));
  }
  int low = field.min, high = field.last;
  const std::string_view range = slash[0];
  if (range != "*" && range != "?") {
    const auto dash = Split(range, '-');
    if (dash.size() > 2) return Fail(Invalid(field, item, "more than one range"));
    low = ReadValue(field, dash[0]);
    // A leading minus sign ends here too: "-1" splits into "" and "1", and the empty start reads
    // as -1.
    if (low < 0) return Fail(Invalid(field, item, "not a number"));
    if (dash.size() == 2) {
      high = ReadValue(field, dash[1]);
      if (high < 0) return Fail(Invalid(field, item, "not a number"));
    } else if (slash.size() == 1) {
      high = low;  // a single value
    } else {
      // Without the max, "7/2" would end at 6 and be refused below as a range that ends before it
      // starts.
      high = std::max(low, field.last);  // "a/step" runs to the end of the range ("7/2": Sunday)
    }
    // Tests one bound of each end; the order check after it implies the other two. Both must come
    // before the loop, because shifting a 64-bit value by 64 or more is undefined and ReadValue
    // lets through numbers up to 9999.
    if (low < field.min || high > field.max) {
      return Fail(Invalid(
          field, item, "outside " + std::to_string(field.min) + "-" + std::to_string(field.max)));
    }
    if (low > high) return Fail(Invalid(field, item, "the range ends before it starts"));
  }
  // Steps count from `low`, not from zero: "5-30/10" sets bits 5, 15 and 25. Overlapping items
  // merely set the same bit again.
  for (int v = low; v <= high; v += step) bits |= std::uint64_t{1} << v;
  return {};
}

Status ParseField(const FieldRange& field, std::string_view text, std::uint64_t& bits) {
  for (std::string_view item : Split(text, ',')) {
    if (auto status = ParseItem(field, item, bits); !status) return status;
  }
  return {};
}

// `value` must be within 0-63 for the shift to be defined; Matches passes a moment's numbers on
// unchecked.
bool Has(std::uint64_t bits, int value) { return (bits >> value) & 1; }

}  // namespace

CronMoment MomentAt(std::chrono::system_clock::time_point t, std::chrono::seconds utc_offset) {
  using namespace std::chrono;
  // The offset is added first, so that the UTC calendar reads as local time: 23:30 with an offset
  // of one hour becomes 00:30 of the next day. floor rounds down before 1970 as well, where a
  // plain cast would round towards the epoch and land on the wrong minute or day.
  const auto local = floor<minutes>(t + utc_offset);
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss time{local - day};
  CronMoment moment;
  moment.minute = static_cast<int>(time.minutes().count());
  moment.hour = static_cast<int>(time.hours().count());
  moment.day_of_month = static_cast<int>(static_cast<unsigned>(date.day()));
  moment.month = static_cast<int>(static_cast<unsigned>(date.month()));
  moment.day_of_week = static_cast<int>(weekday{day}.c_encoding());
  return moment;
}

Result<CronExpression> CronExpression::Parse(std::string_view text) {
  std::vector<std::string_view> fields;
  // Skips runs of blanks, also at both ends, where Split would yield empty fields.
  for (std::size_t pos = 0; pos < text.size();) {
    if (text[pos] == ' ' || text[pos] == '\t') {
      ++pos;
      continue;
    }
    const std::size_t end = text.find_first_of(" \t", pos);
    fields.push_back(text.substr(pos, end == std::string_view::npos ? end : end - pos));
    pos = end == std::string_view::npos ? text.size() : end;
  }
  // Must precede the loop below, which indexes `fields` by the positions of kFields.
  if (fields.size() != kFields.size()) {
    return Fail(Error::Plain("cron: expected 5 fields, found " + std::to_string(fields.size()) +
                             " in \"" + std::string(text) + "\""));
  }
  CronExpression expr;
  // In the order of kFields, since the loop pairs the two by index.
  std::uint64_t* const bits[] = {&expr.minutes_, &expr.hours_, &expr.days_of_month_, &expr.months_,
                                 &expr.days_of_week_};
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (auto status = ParseField(kFields[i], fields[i], *bits[i]); !status) {
      return Fail(status.error());
    }
  }
  // 7 is Sunday too.
  if (Has(expr.days_of_week_, 7)) expr.days_of_week_ |= 1;
  return expr;
}

// Sunday arrives from MomentAt as 0, which is why Parse copies bit 7 to bit 0. The two day fields
// both have to hold: "0 0 13 * 5" is due only on a Friday the 13th.
bool CronExpression::Matches(const CronMoment& moment) const {
  return Has(minutes_, moment.minute) && Has(hours_, moment.hour) &&
         Has(days_of_month_, moment.day_of_month) && Has(months_, moment.month) &&
         Has(days_of_week_, moment.day_of_week);
}

}  // namespace platform::cron
