#include "platform/base/time_format.h"

#include <fmt/format.h>
#include <time.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>

namespace platform {
namespace {

constexpr std::array<const char*, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::chrono::steady_clock::time_point& ProcessStart() {
  static std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  return start;
}

struct Split {
  std::tm tm{};
  std::int64_t nanos = 0;  // within the second, 0..999999999
};

Split SplitTime(WallTime t, bool local) {
  const auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  Split s;
  s.nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const time_t tt = static_cast<time_t>(secs.count());
  if (local) {
    localtime_r(&tt, &s.tm);
  } else {
    gmtime_r(&tt, &s.tm);
  }
  return s;
}

// The local time of one second as the log and TimeText write it, kept by each thread for the
// last second it was asked for: a busy thread writes many lines a second, and localtime_r takes
// glibc's global zone lock. The TZ text is kept too, so that a TZ set within the process (and
// a tzset) is formatted afresh, as it would be without the cache.
struct LocalSecond {
  std::int64_t second = std::numeric_limits<std::int64_t>::min();
  bool zone_set = false;
  std::string zone;
  std::string log_date;   // "2024/03/05 09:07:02"
  std::string date_time;  // "2024-03-05 09:07:02"
  std::string zone_part;  // " +0530 IST"
};

const LocalSecond& LocalSecondOf(std::int64_t second) {
  thread_local LocalSecond cache;
  const char* zone = std::getenv("TZ");
  if (cache.second == second && cache.zone_set == (zone != nullptr) &&
      (zone == nullptr || cache.zone == zone)) {
    return cache;
  }
  const time_t tt = static_cast<time_t>(second);
  std::tm tm{};
  localtime_r(&tt, &tm);
  cache.log_date = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                               tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  cache.date_time = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long offset = tm.tm_gmtoff;
  const long abs_offset = offset < 0 ? -offset : offset;
  cache.zone_part = fmt::format(" {}{:02d}{:02d} ", offset < 0 ? '-' : '+', abs_offset / 3600,
                                (abs_offset % 3600) / 60);
  cache.zone_part += (tm.tm_zone != nullptr && tm.tm_zone[0] != '\0') ? tm.tm_zone : "UTC";
  cache.second = second;
  cache.zone_set = zone != nullptr;
  cache.zone = zone != nullptr ? zone : "";
  return cache;
}

// Writes `value` (0 to 999,999,999) as nine digits, zeros in front.
void NineDigits(char* out, std::int64_t value) {
  for (int i = 8; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

std::int64_t SecondOf(WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

void MarkProcessStart() { (void)ProcessStart(); }

std::string LogDate(WallTime t) { return LocalSecondOf(SecondOf(t)).log_date; }

std::string TimeText(WallTime t) {
  const std::int64_t second = SecondOf(t);
  const LocalSecond& local = LocalSecondOf(second);
  const std::int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 t - WallTime(std::chrono::seconds(second)))
                                 .count();
  // Written digit by digit: this text is made for every lookup, and fmt's general formatting
  // took more time than the rest of it.
  std::string text;
  text.reserve(64);
  text += local.date_time;
  if (nanos != 0) {
    char fraction[9];
    NineDigits(fraction, nanos);
    std::size_t n = sizeof fraction;
    while (n > 0 && fraction[n - 1] == '0') --n;
    text += '.';
    text.append(fraction, n);
  }
  text += local.zone_part;
  const auto mono = std::chrono::steady_clock::now() - ProcessStart();
  const auto mono_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mono).count();
  char digits[24];
  text += " m=+";
  text.append(digits, std::to_chars(digits, digits + sizeof digits, mono_ns / 1000000000).ptr);
  text += '.';
  NineDigits(digits, mono_ns % 1000000000);
  text.append(digits, 9);
  return text;
}

std::string HeaderDateUnpadded(WallTime t) {
  const Split s = SplitTime(t, false);
  return fmt::format("{}, {} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kWeekdays[s.tm.tm_wday],
                     s.tm.tm_mday, kMonths[s.tm.tm_mon], s.tm.tm_year + 1900, s.tm.tm_hour,
                     s.tm.tm_min, s.tm.tm_sec);
}

std::string HttpDate(WallTime t) { return HttpDateOfSecond(SecondOf(t)); }

std::string HttpDateOfSecond(std::int64_t second) {
  // Answers ask for it many times a second; each thread keeps the last second's text.
  thread_local std::int64_t last_second = std::numeric_limits<std::int64_t>::min();
  thread_local std::string last_text;
  if (second == last_second) return last_text;
  // Split from the second itself: a WallTime counts nanoseconds and ends before 1678.
  const time_t tt = static_cast<time_t>(second);
  std::tm tm{};
  // The format has four digits for the year, from 1 on.
  if (gmtime_r(&tt, &tm) == nullptr || tm.tm_year < 1 - 1900 || tm.tm_year > 9999 - 1900) {
    return "";
  }
  last_second = second;
  return last_text = fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT",
                                 kWeekdays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                                 tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string RecordTime(WallTime t) {
  const Split s = SplitTime(t, false);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}Z", s.tm.tm_year + 1900,
                     s.tm.tm_mon + 1, s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec,
                     s.nanos / 1000000);
}

namespace {

// Decodes one UTF-8 sequence at `i`; returns the code point and its length, or -1 and 1 when the
// bytes there are not valid UTF-8.
std::pair<std::int32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  std::int32_t cp = 0;
  std::int32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + len > s.size()) return {-1, 1};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

bool IsPrintable(std::int32_t cp) {
  // Go's strconv.IsPrint is richer; control characters and the separators are what matter here.
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  return true;
}

}  // namespace

std::string GoQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    auto [cp, len] = DecodeRune(text, i);
    if (cp < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      i += 1;
      continue;
    }
    switch (cp) {
      // clang-format off
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      // clang-format on
      default:
        if (IsPrintable(cp)) {
          out.append(text.substr(i, len));
        } else if (cp < 0x80) {
          out += fmt::format("\\x{:02x}", cp);
        } else if (cp <= 0xFFFF) {
          out += fmt::format("\\u{:04x}", cp);
        } else {
          out += fmt::format("\\U{:08x}", cp);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace platform
