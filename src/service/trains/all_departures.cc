#include "service/trains/all_departures.h"

#include <array>

#include "platform/base/utf8.h"
#include "service/trains/json_tree.h"

namespace service::trains {
namespace {

using platform::Error;
using platform::Fail;
using platform::Status;

// The letter that `rune` stands for when case is ignored (Unicode simple case folding, as far as
// it meets the ASCII field names): ASCII letters in lower case, and the KELVIN SIGN and LONG S,
// which fold to k and s; every other rune is itself.
char32_t FoldRune(char32_t rune) {
  if (rune >= 'A' && rune <= 'Z') return rune - 'A' + 'a';
  if (rune == 0x212A) return 'k';
  if (rune == 0x017F) return 's';
  return rune;
}

// True when `key` equals the ASCII field name `name` once case is ignored.
bool EqualIgnoringCase(std::string_view name, std::string_view key) {
  std::size_t at = 0;
  for (const char n : name) {
    if (at >= key.size()) return false;
    const platform::Utf8Rune rune = platform::DecodeUtf8(key, at);
    if (rune.value == platform::kInvalidRune) return false;
    if (FoldRune(rune.value) != FoldRune(static_cast<unsigned char>(n))) return false;
    at += rune.length;
  }
  return at == key.size();
}

// Returns the index of the field that takes member `key`: an exact match first, otherwise one
// that differs only in letter case; -1 when no field takes it.
template <std::size_t N>
int MatchField(std::string_view key, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (EqualIgnoringCase(names[i], key)) return static_cast<int>(i);
  }
  return -1;
}

Error Mismatch(std::string_view key, std::string_view want) {
  return Error::Plain("json: cannot unmarshal member \"" + std::string(key) + "\" into " +
                      std::string(want));
}

Status ReadText(const JsonNode& v, std::string_view key, std::string& out) {
  if (v.kind == JsonNode::Kind::kNull) return {};
  if (v.kind != JsonNode::Kind::kString) return Fail(Mismatch(key, "text"));
  out = platform::ReplaceInvalidUtf8(v.text);
  return {};
}

Status ReadBool(const JsonNode& v, std::string_view key, bool& out) {
  if (v.kind == JsonNode::Kind::kNull) return {};
  if (v.kind != JsonNode::Kind::kBool) return Fail(Mismatch(key, "a boolean"));
  out = v.boolean;
  return {};
}

// Only a number written without fraction or exponent that fits in 64 bits is an integer.
Status ReadInt(const JsonNode& v, std::string_view key, std::int64_t& out) {
  if (v.kind == JsonNode::Kind::kNull) return {};
  if (v.kind != JsonNode::Kind::kInt64) return Fail(Mismatch(key, "a 64-bit integer"));
  out = v.int64;
  return {};
}

Status ReadTime(const JsonNode& v, std::string_view key,
                std::chrono::system_clock::time_point& out) {
  if (v.kind == JsonNode::Kind::kNull) return {};
  if (v.kind != JsonNode::Kind::kString) return Fail(Mismatch(key, "an RFC 3339 time"));
  auto parsed = ParseRfc3339(v.text);
  if (!parsed) return Fail(Mismatch(key, "an RFC 3339 time"));
  out = *parsed;
  return {};
}

// Reads a list whose elements each decode with `read`; null elements stay empty records.
template <class T, class ReadElement>
Status ReadList(const JsonNode& v, std::string_view key, std::optional<std::vector<T>>& out,
                ReadElement read) {
  if (v.kind == JsonNode::Kind::kNull) return {};
  if (v.kind != JsonNode::Kind::kArray) return Fail(Mismatch(key, "a list"));
  std::vector<T> items;
  items.reserve(v.items.size());
  for (const JsonNode& element : v.items) {
    T item{};
    if (auto status = read(element, key, item); !status) return status;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// Walks the members of object `v` (null leaves `out` as it is), handing each one that a field
// takes to `assign(index, value, key)`.
template <std::size_t N, class Assign>
Status ReadObject(const JsonNode& v, std::string_view key,
                  const std::array<std::string_view, N>& names, Assign assign) {
  if (v.kind == JsonNode::Kind::kNull) return {};
  if (v.kind != JsonNode::Kind::kObject) return Fail(Mismatch(key, "an object"));
  // Every member is read, a duplicate too: one that does not fit fails the decode even when a
  // later member with the same key would replace its value.
  for (const auto& [name, value] : v.members) {
    const int index = MatchField(name, names);
    if (index < 0) continue;
    if (auto status = assign(index, value, name); !status) return status;
  }
  return {};
}

Status ReadLocation(const JsonNode& v, std::string_view key, ServiceLocation& out) {
  static constexpr std::array<std::string_view, 3> kNames = {"locationName", "crs",
                                                             "assocIsCancelled"};
  return ReadObject(v, key, kNames, [&](int i, const JsonNode& m, std::string_view k) {
    switch (i) {
      case 0:
        return ReadText(m, k, out.location_name);
      case 1:
        return ReadText(m, k, out.crs);
      default:
        return ReadBool(m, k, out.assoc_is_cancelled);
    }
  });
}

Status ReadService(const JsonNode& v, std::string_view key, DepartureService& out) {
  static constexpr std::array<std::string_view, 20> kNames = {"origin",
                                                              "destination",
                                                              "serviceIdPercentEncoded",
                                                              "serviceIdGuid",
                                                              "serviceIdUrlSafe",
                                                              "sta",
                                                              "eta",
                                                              "std",
                                                              "etd",
                                                              "platform",
                                                              "operator",
                                                              "operatorCode",
                                                              "isCircularRoute",
                                                              "isCancelled",
                                                              "filterLocationCancelled",
                                                              "serviceType",
                                                              "length",
                                                              "detachFront",
                                                              "isReverseFormation",
                                                              "serviceID"};
  return ReadObject(v, key, kNames, [&](int i, const JsonNode& m, std::string_view k) {
    switch (i) {
      case 0:
        return ReadList(m, k, out.origin, ReadLocation);
      case 1:
        return ReadList(m, k, out.destination, ReadLocation);
      case 2:
        return ReadText(m, k, out.service_id_percent_encoded);
      case 3:
        return ReadText(m, k, out.service_id_guid);
      case 4:
        return ReadText(m, k, out.service_id_url_safe);
      case 5:
        return ReadText(m, k, out.sta);
      case 6:
        return ReadText(m, k, out.eta);
      case 7:
        return ReadText(m, k, out.std_time);
      case 8:
        return ReadText(m, k, out.etd);
      case 9:
        return ReadText(m, k, out.platform);
      case 10:
        return ReadText(m, k, out.operator_name);
      case 11:
        return ReadText(m, k, out.operator_code);
      case 12:
        return ReadBool(m, k, out.is_circular_route);
      case 13:
        return ReadBool(m, k, out.is_cancelled);
      case 14:
        return ReadBool(m, k, out.filter_location_cancelled);
      case 15:
        return ReadInt(m, k, out.service_type);
      case 16:
        return ReadInt(m, k, out.length);
      case 17:
        return ReadBool(m, k, out.detach_front);
      case 18:
        return ReadBool(m, k, out.is_reverse_formation);
      default:
        return ReadText(m, k, out.service_id);
    }
  });
}

Status ReadDeparture(const JsonNode& v, std::string_view key, Departure& out) {
  static constexpr std::array<std::string_view, 2> kNames = {"service", "crs"};
  return ReadObject(v, key, kNames, [&](int i, const JsonNode& m, std::string_view k) {
    return i == 0 ? ReadService(m, k, out.service) : ReadText(m, k, out.crs);
  });
}

Status ReadNrccMessage(const JsonNode& v, std::string_view key, NrccMessage& out) {
  static constexpr std::array<std::string_view, 1> kNames = {"value"};
  return ReadObject(v, key, kNames, [&](int, const JsonNode& m, std::string_view k) {
    return ReadText(m, k, out.value);
  });
}

Status ReadAllDepartures(const JsonNode& v, AllDepartures& out) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "departures", "generatedAt",  "locationName",      "crs",
      "filterType", "nrccMessages", "platformAvailable", "areServicesAvailable"};
  return ReadObject(v, "", kNames, [&](int i, const JsonNode& m, std::string_view k) {
    switch (i) {
      case 0:
        return ReadList(m, k, out.departures, ReadDeparture);
      case 1:
        return ReadTime(m, k, out.generated_at);
      case 2:
        return ReadText(m, k, out.location_name);
      case 3:
        return ReadText(m, k, out.crs);
      case 4:
        return ReadInt(m, k, out.filter_type);
      case 5:
        return ReadList(m, k, out.nrcc_messages, ReadNrccMessage);
      case 6:
        return ReadBool(m, k, out.platform_available);
      default:
        return ReadBool(m, k, out.are_services_available);
    }
  });
}

// Reads exactly `n` decimal digits at `pos`; -1 when they are not all digits.
int Digits(std::string_view text, std::size_t pos, std::size_t n) {
  if (pos + n > text.size()) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view text) {
  using namespace std::chrono;
  // 2024-03-05T09:07:02 is the fixed part; fraction and zone follow.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  const int y = Digits(text, 0, 4), mo = Digits(text, 5, 2), d = Digits(text, 8, 2);
  const int h = Digits(text, 11, 2), mi = Digits(text, 14, 2), s = Digits(text, 17, 2);
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
      s > 59) {
    return std::nullopt;
  }
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  if (!date.ok()) return std::nullopt;
  std::size_t pos = 19;
  nanoseconds fraction{0};
  if (text[pos] == '.') {
    const std::size_t start = ++pos;
    std::int64_t nanos = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (pos - start < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (pos == start) return std::nullopt;
    for (std::size_t n = pos - start; n < 9; ++n) nanos *= 10;
    fraction = nanoseconds{nanos};
  }
  seconds offset{0};
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int oh = Digits(text, pos + 1, 2), om = Digits(text, pos + 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59 || text[pos + 3] != ':') return std::nullopt;
    offset = hours{oh} + minutes{om};
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // Whole seconds cannot overflow; the clock's nanoseconds reach only the years 1677 to 2262, so
  // an instant outside them is held at the nearest end instead of wrapping around.
  const sys_seconds instant = sys_days{date} + hours{h} + minutes{mi} + seconds{s} - offset;
  constexpr auto kEarliest = floor<seconds>(system_clock::time_point::min()) + seconds{1};
  constexpr auto kLatest = floor<seconds>(system_clock::time_point::max()) - seconds{1};
  if (instant < kEarliest) return time_point_cast<system_clock::duration>(kEarliest);
  if (instant > kLatest) return time_point_cast<system_clock::duration>(kLatest);
  return time_point_cast<system_clock::duration>(instant) + fraction;
}

platform::Result<AllDepartures> DecodeAllDepartures(std::string_view body) {
  auto root = ParseJsonTree(body);
  if (!root) return Fail(root.error());
  AllDepartures out;
  if (auto status = ReadAllDepartures(*root, out); !status) return Fail(status.error());
  return out;
}

}  // namespace service::trains
