#include "platform/base/time_format.h"

#include <time.h>

#include <array>
#include <cstdint>
#include <cstdio>

#include <fmt/format.h>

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

}  // namespace

void MarkProcessStart() { (void)ProcessStart(); }

std::string LogDate(WallTime t) {
  const Split s = SplitTime(t, true);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", s.tm.tm_year + 1900,
                     s.tm.tm_mon + 1, s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
}

std::string TimeText(WallTime t) {
  const Split s = SplitTime(t, true);
  std::string text = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", s.tm.tm_year + 1900,
                                 s.tm.tm_mon + 1, s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min,
                                 s.tm.tm_sec);
  if (s.nanos != 0) {
    std::string fraction = fmt::format("{:09d}", s.nanos);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    text += '.';
    text += fraction;
  }
  const long offset = s.tm.tm_gmtoff;
  const long abs_offset = offset < 0 ? -offset : offset;
  text += fmt::format(" {}{:02d}{:02d} ", offset < 0 ? '-' : '+', abs_offset / 3600,
                      (abs_offset % 3600) / 60);
  text += (s.tm.tm_zone != nullptr && s.tm.tm_zone[0] != '\0') ? s.tm.tm_zone : "UTC";
  const auto mono = std::chrono::steady_clock::now() - ProcessStart();
  const auto mono_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mono).count();
  text += fmt::format(" m=+{}.{:09d}", mono_ns / 1000000000, mono_ns % 1000000000);
  return text;
}

std::string HeaderDateUnpadded(WallTime t) {
  const Split s = SplitTime(t, false);
  return fmt::format("{}, {} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kWeekdays[s.tm.tm_wday],
                     s.tm.tm_mday, kMonths[s.tm.tm_mon], s.tm.tm_year + 1900, s.tm.tm_hour,
                     s.tm.tm_min, s.tm.tm_sec);
}

std::string HttpDate(WallTime t) {
  const Split s = SplitTime(t, false);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kWeekdays[s.tm.tm_wday],
                     s.tm.tm_mday, kMonths[s.tm.tm_mon], s.tm.tm_year + 1900, s.tm.tm_hour,
                     s.tm.tm_min, s.tm.tm_sec);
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
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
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
