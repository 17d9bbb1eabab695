/*
 * Turns the text of an HTTP date into a Unix second. ParseHttpDate tries three parsers in turn,
 * and each runs its own Scanner over the whole text, so a failed attempt leaves nothing behind for
 * the next. A parser only checks the layout; ToUnix then checks the ranges of the fields and does
 * the calendar arithmetic. The weekday must be a known name but is not compared with the date.
 */
#include "platform/http/content/http_date.h"

#include <array>
#include <cctype>

namespace platform::http {
namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// Name gives an index from 0, so the parsers add 1 before they pass a month to ToUnix.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text being parsed; every step fails by returning false.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // Consumes the literal only when it matches in full. A mismatch leaves the text as it was, which
  // lets Name try one entry after another and SpacePaddedDay fall back to two digits.
  bool Literal(std::string_view literal) {
    if (text_.substr(0, literal.size()) != literal) return false;
    text_.remove_prefix(literal.size());
    return true;
  }

  template <std::size_t N>
  bool Name(const std::array<std::string_view, N>& names, int* index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) {
        *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  // Exactly `width` digits.
  bool Digits(int width, int* value) {
    if (text_.size() < static_cast<std::size_t>(width)) return false;
    int result = 0;
    for (int i = 0; i < width; ++i) {
      char c = text_[static_cast<std::size_t>(i)];
      // Signs and blanks fail here as well. The cast matters because isdigit is undefined for
      // negative char values.
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      result = result * 10 + (c - '0');
    }
    text_.remove_prefix(static_cast<std::size_t>(width));
    *value = result;
    return true;
  }

  // A day of the month padded with a blank to two places (" 6" or "16").
  bool SpacePaddedDay(int* value) {
    if (Literal(" ")) return Digits(1, value);
    return Digits(2, value);
  }

  // Checks the layout only, so 24:00:00 passes here and is refused later by ToUnix.
  bool Clock(int* hour, int* minute, int* second) {
    return Digits(2, hour) && Literal(":") && Digits(2, minute) && Literal(":") &&
           Digits(2, second);
  }

  bool AtEnd() const { return text_.empty(); }

 private:
  std::string_view text_;
};

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` runs from 1 to 12; anything else would index outside the table.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(int year, int month, int day) {
  // Counts years from March, so that a leap day comes last in its year, and groups them in eras of
  // 400 years or 146097 days. For 1994-11-06 the era is 4, the year of the era 394, the day of the
  // year 250 and the day of the era 144155, which gives 584388 + 144155 - 719468 = 9075 days.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<std::int64_t> ToUnix(int year, int month, int day, int hour, int minute, int second) {
  // The month is tested first, so DaysInMonth is reached only with a valid one.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
  // A leap second written as 60 is refused.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

std::optional<std::int64_t> ParseFixdate(std::string_view text) {
  Scanner s(text);
  int weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (s.Name(kShortDays, &weekday) && s.Literal(", ") && s.Digits(2, &day) && s.Literal(" ") &&
      s.Name(kMonths, &month) && s.Literal(" ") && s.Digits(4, &year) && s.Literal(" ") &&
      s.Clock(&hour, &minute, &second) && s.Literal(" GMT") && s.AtEnd()) {
    return ToUnix(year, month + 1, day, hour, minute, second);
  }
  return std::nullopt;
}

std::optional<std::int64_t> ParseRfc850(std::string_view text) {
  Scanner s(text);
  int weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (s.Name(kLongDays, &weekday) && s.Literal(", ") && s.Digits(2, &day) && s.Literal("-") &&
      s.Name(kMonths, &month) && s.Literal("-") && s.Digits(2, &year) && s.Literal(" ") &&
      s.Clock(&hour, &minute, &second) && s.Literal(" GMT") && s.AtEnd()) {
    // Two-digit years: 69 and later are 1900s, earlier ones 2000s.
    year += year >= 69 ? 1900 : 2000;
    return ToUnix(year, month + 1, day, hour, minute, second);
  }
  return std::nullopt;
}

// This form names no time zone and puts the year last; the result is taken as UTC like the others.
std::optional<std::int64_t> ParseAsctime(std::string_view text) {
  Scanner s(text);
  int weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (s.Name(kShortDays, &weekday) && s.Literal(" ") && s.Name(kMonths, &month) && s.Literal(" ") &&
      s.SpacePaddedDay(&day) && s.Literal(" ") && s.Clock(&hour, &minute, &second) &&
      s.Literal(" ") && s.Digits(4, &year) && s.AtEnd()) {
    return ToUnix(year, month + 1, day, hour, minute, second);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  // Tests whether there is a value and not what it is, so second 0, the start of 1970, is a valid
  // result.
  if (auto t = ParseFixdate(text)) return t;
  if (auto t = ParseRfc850(text)) return t;
  return ParseAsctime(text);
}

}  // namespace platform::http
