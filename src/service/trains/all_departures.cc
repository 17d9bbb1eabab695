#include "service/trains/all_departures.h"

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <optional>

#include "platform/base/utf8.h"
#include "service/trains/lone_surrogates.h"

namespace service::trains {
namespace {

namespace json = boost::json;
using platform::Error;
using platform::Fail;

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
  if (key.size() < name.size()) return false;  // every rune takes a byte at least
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

// The field names of each record, in the order of the switch that binds them below.
constexpr std::array<std::string_view, 8> kAllDeparturesNames = {
    "departures", "generatedAt",  "locationName",      "crs",
    "filterType", "nrccMessages", "platformAvailable", "areServicesAvailable"};
constexpr std::array<std::string_view, 2> kDepartureNames = {"service", "crs"};
constexpr std::array<std::string_view, 20> kServiceNames = {"origin",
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
constexpr std::array<std::string_view, 3> kLocationNames = {"locationName", "crs",
                                                            "assocIsCancelled"};
constexpr std::array<std::string_view, 1> kMessageNames = {"value"};

// What the next value of the document is read into.
enum class Slot : std::uint8_t {
  kAny,  // a member no field takes: any JSON, dropped
  kText,
  kBool,
  kInt,
  kTime,
  kService,     // a departure's service object
  kDepartures,  // the lists
  kLocations,
  kMessages,
  kDeparture,  // an element of the open list
  kLocation,
  kMessage,
  kRoot,  // the document itself
};

std::string_view Wanted(Slot slot) {
  switch (slot) {
    case Slot::kText:
      return "text";
    case Slot::kBool:
      return "a boolean";
    case Slot::kInt:
      return "a 64-bit integer";
    case Slot::kTime:
      return "an RFC 3339 time";
    case Slot::kDepartures:
    case Slot::kLocations:
    case Slot::kMessages:
      return "a list";
    default:
      return "an object";
  }
}

// The records of the answer are read straight from the parser's events, without a tree of the
// document in between: the answer is decoded on the I/O thread for every miss. Members are read
// in the order written, so a member that does not fit fails the decode even when a later
// duplicate would replace it, and the first such member in the document is the one reported.
// Once one has failed, the rest of the document is only checked to be JSON: a syntax error
// anywhere is reported before a member that does not fit.
class DeparturesReader {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    if (Skipping()) return Deeper();
    switch (const Slot slot = Current()) {
      case Slot::kAny:
        return Deeper();
      case Slot::kRoot:
        return Open(Container::kAllDepartures, &out_);
      case Slot::kService:
        return Open(Container::kService, target_);
      case Slot::kDeparture:
        return Open(Container::kDeparture, &departures_.emplace_back());
      case Slot::kLocation:
        return Open(Container::kLocation, &locations_.emplace_back());
      case Slot::kMessage:
        return Open(Container::kMessage, &messages_.emplace_back());
      default:
        return Refuse(slot);
    }
  }
  bool on_object_end(std::size_t, json::error_code&) {
    if (Skipping()) return Shallower();
    open_.pop_back();
    return true;
  }

  bool on_array_begin(json::error_code&) {
    if (Skipping()) return Deeper();
    switch (const Slot slot = Current()) {
      case Slot::kAny:
        return Deeper();
      case Slot::kDepartures:
        departures_.clear();
        return Open(Container::kDepartures, target_);
      case Slot::kLocations:
        locations_.clear();
        return Open(Container::kLocations, target_);
      case Slot::kMessages:
        messages_.clear();
        return Open(Container::kMessages, target_);
      default:
        return Refuse(slot);
    }
  }
  bool on_array_end(std::size_t, json::error_code&) {
    if (Skipping()) return Shallower();
    // A later list under the same field replaces an earlier one.
    switch (const OpenRecord& list = open_.back(); list.kind) {
      case Container::kDepartures:
        *static_cast<std::optional<std::vector<Departure>>*>(list.target) = std::move(departures_);
        break;
      case Container::kLocations:
        *static_cast<std::optional<std::vector<ServiceLocation>>*>(list.target) =
            std::move(locations_);
        break;
      default:
        *static_cast<std::optional<std::vector<NrccMessage>>*>(list.target) = std::move(messages_);
        break;
    }
    open_.pop_back();
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (!Skipping()) key_parts_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (Skipping()) return true;
    key_parts_.append(s.data(), s.size());
    key_.swap(key_parts_);
    key_parts_.clear();
    Bind();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (!Skipping()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (Skipping()) return true;
    std::string_view text(s.data(), s.size());
    if (!text_.empty()) {
      text_.append(text);
      text = text_;
    }
    bool fits = true;
    switch (const Slot slot = Current()) {
      case Slot::kAny:
        break;
      case Slot::kText:
        *static_cast<std::string*>(target_) = platform::ReplaceInvalidUtf8(text);
        break;
      case Slot::kTime:
        if (auto instant = ParseRfc3339(text)) {
          *static_cast<std::chrono::system_clock::time_point*>(target_) = *instant;
        } else {
          fits = Refuse(slot);
        }
        break;
      default:
        fits = Refuse(slot);
        break;
    }
    text_.clear();
    return fits;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  // Only a number written without fraction or exponent that fits in 64 bits is an integer.
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    if (Skipping()) return true;
    switch (const Slot slot = Current()) {
      case Slot::kAny:
        return true;
      case Slot::kInt:
        *static_cast<std::int64_t*>(target_) = i;
        return true;
      default:
        return Refuse(slot);
    }
  }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return OtherNumber(); }
  bool on_double(double, json::string_view, json::error_code&) { return OtherNumber(); }

  bool on_bool(bool b, json::error_code&) {
    if (Skipping()) return true;
    switch (const Slot slot = Current()) {
      case Slot::kAny:
        return true;
      case Slot::kBool:
        *static_cast<bool*>(target_) = b;
        return true;
      default:
        return Refuse(slot);
    }
  }

  // Null leaves a field empty, whatever an earlier member of the same name put there; a null
  // element of a list is an empty record, and a null document an empty answer.
  bool on_null(json::error_code&) {
    if (Skipping()) return true;
    switch (Current()) {
      case Slot::kText:
        static_cast<std::string*>(target_)->clear();
        break;
      case Slot::kBool:
        *static_cast<bool*>(target_) = false;
        break;
      case Slot::kInt:
        *static_cast<std::int64_t*>(target_) = 0;
        break;
      case Slot::kTime:
        *static_cast<std::chrono::system_clock::time_point*>(target_) = {};
        break;
      case Slot::kService:
        *static_cast<DepartureService*>(target_) = {};
        break;
      case Slot::kDepartures:
        static_cast<std::optional<std::vector<Departure>>*>(target_)->reset();
        break;
      case Slot::kLocations:
        static_cast<std::optional<std::vector<ServiceLocation>>*>(target_)->reset();
        break;
      case Slot::kMessages:
        static_cast<std::optional<std::vector<NrccMessage>>*>(target_)->reset();
        break;
      case Slot::kDeparture:
        departures_.emplace_back();
        break;
      case Slot::kLocation:
        locations_.emplace_back();
        break;
      case Slot::kMessage:
        messages_.emplace_back();
        break;
      default:
        break;
    }
    return true;
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  // The first member that did not fit, if one did not.
  const std::optional<Error>& failure() const { return failure_; }
  AllDepartures TakeAnswer() { return std::move(out_); }

 private:
  // The records and lists open at this point of the document.
  enum class Container : std::uint8_t {
    kAllDepartures,
    kDeparture,
    kService,
    kLocation,
    kMessage,
    kDepartures,
    kLocations,
    kMessages
  };
  static bool IsList(Container kind) {
    return kind == Container::kDepartures || kind == Container::kLocations ||
           kind == Container::kMessages;
  }

  struct OpenRecord {
    Container kind;
    void* target;      // the record read into, or the field that takes the list when it ends
    std::string name;  // a list's member name, as written, for its elements' failures
  };

  // While a value that no field takes is read, and after a failure, events only move the depth.
  bool Skipping() const { return skipped_depth_ > 0 || failure_.has_value(); }
  bool Deeper() {
    ++skipped_depth_;
    return true;
  }
  bool Shallower() {
    if (skipped_depth_ > 0) --skipped_depth_;
    return true;
  }

  bool Open(Container kind, void* target) {
    OpenRecord& open = open_.emplace_back();
    open.kind = kind;
    open.target = target;
    if (IsList(kind)) open.name = key_;
    return true;
  }

  // The slot of the value that comes next: the document itself, an element of the open list, or
  // the field that the open record's last member name bound.
  Slot Current() const {
    if (open_.empty()) return Slot::kRoot;
    switch (open_.back().kind) {
      case Container::kDepartures:
        return Slot::kDeparture;
      case Container::kLocations:
        return Slot::kLocation;
      case Container::kMessages:
        return Slot::kMessage;
      default:
        return slot_;
    }
  }

  // Binds the member name just read to the field of the open record that takes it.
  void Bind() {
    slot_ = Slot::kAny;
    target_ = nullptr;
    const OpenRecord& open = open_.back();
    switch (open.kind) {
      case Container::kAllDepartures:
        BindAllDepartures(*static_cast<AllDepartures*>(open.target));
        break;
      case Container::kDeparture: {
        auto& departure = *static_cast<Departure*>(open.target);
        const int i = MatchField(key_, kDepartureNames);
        if (i == 0) To(Slot::kService, &departure.service);
        if (i == 1) To(Slot::kText, &departure.crs);
        break;
      }
      case Container::kService:
        BindService(*static_cast<DepartureService*>(open.target));
        break;
      case Container::kLocation: {
        auto& location = *static_cast<ServiceLocation*>(open.target);
        const int i = MatchField(key_, kLocationNames);
        if (i == 0) To(Slot::kText, &location.location_name);
        if (i == 1) To(Slot::kText, &location.crs);
        if (i == 2) To(Slot::kBool, &location.assoc_is_cancelled);
        break;
      }
      case Container::kMessage:
        if (MatchField(key_, kMessageNames) == 0) {
          To(Slot::kText, &static_cast<NrccMessage*>(open.target)->value);
        }
        break;
      default:
        break;  // lists have no member names
    }
  }

  void BindAllDepartures(AllDepartures& out) {
    switch (MatchField(key_, kAllDeparturesNames)) {
      case 0:
        return To(Slot::kDepartures, &out.departures);
      case 1:
        return To(Slot::kTime, &out.generated_at);
      case 2:
        return To(Slot::kText, &out.location_name);
      case 3:
        return To(Slot::kText, &out.crs);
      case 4:
        return To(Slot::kInt, &out.filter_type);
      case 5:
        return To(Slot::kMessages, &out.nrcc_messages);
      case 6:
        return To(Slot::kBool, &out.platform_available);
      case 7:
        return To(Slot::kBool, &out.are_services_available);
      default:
        return;
    }
  }

  void BindService(DepartureService& out) {
    switch (MatchField(key_, kServiceNames)) {
      case 0:
        return To(Slot::kLocations, &out.origin);
      case 1:
        return To(Slot::kLocations, &out.destination);
      case 2:
        return To(Slot::kText, &out.service_id_percent_encoded);
      case 3:
        return To(Slot::kText, &out.service_id_guid);
      case 4:
        return To(Slot::kText, &out.service_id_url_safe);
      case 5:
        return To(Slot::kText, &out.sta);
      case 6:
        return To(Slot::kText, &out.eta);
      case 7:
        return To(Slot::kText, &out.std_time);
      case 8:
        return To(Slot::kText, &out.etd);
      case 9:
        return To(Slot::kText, &out.platform);
      case 10:
        return To(Slot::kText, &out.operator_name);
      case 11:
        return To(Slot::kText, &out.operator_code);
      case 12:
        return To(Slot::kBool, &out.is_circular_route);
      case 13:
        return To(Slot::kBool, &out.is_cancelled);
      case 14:
        return To(Slot::kBool, &out.filter_location_cancelled);
      case 15:
        return To(Slot::kInt, &out.service_type);
      case 16:
        return To(Slot::kInt, &out.length);
      case 17:
        return To(Slot::kBool, &out.detach_front);
      case 18:
        return To(Slot::kBool, &out.is_reverse_formation);
      case 19:
        return To(Slot::kText, &out.service_id);
      default:
        return;
    }
  }

  void To(Slot slot, void* target) {
    slot_ = slot;
    target_ = target;
  }

  bool OtherNumber() {
    if (Skipping()) return true;
    const Slot slot = Current();
    return slot == Slot::kAny || Refuse(slot);
  }

  // Keeps the failure of a value of the wrong type; the parse goes on, checking only syntax.
  bool Refuse(Slot slot) {
    std::string_view name;  // the document itself has no name
    if (!open_.empty()) {
      const OpenRecord& open = open_.back();
      name = IsList(open.kind) ? std::string_view(open.name) : std::string_view(key_);
    }
    failure_ = Mismatch(name, Wanted(slot));
    return true;
  }

  AllDepartures out_;
  std::vector<OpenRecord> open_;  // innermost last
  Slot slot_ = Slot::kAny;        // what the open record's last member name bound
  void* target_ = nullptr;
  std::string key_;  // the open record's last member name, as written
  std::string key_parts_;
  std::string text_;  // a string's parts before its last
  // The lists being read. The records do not nest within themselves, so one of each is open at
  // most; an element is read in place, and the list moves into its field when it ends.
  std::vector<Departure> departures_;
  std::vector<ServiceLocation> locations_;
  std::vector<NrccMessage> messages_;
  std::size_t skipped_depth_ = 0;
  std::optional<Error> failure_;
};

bool IsJsonWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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
  const std::optional<std::string> rewritten = ReplaceLoneSurrogates(body);
  const std::string_view text = rewritten ? std::string_view(*rewritten) : body;
  json::parse_options options;
  options.allow_invalid_utf8 = true;  // texts that are read have such bytes replaced
  options.max_depth = 10000;
  json::basic_parser<DeparturesReader> parser(options);
  json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return Fail(Error::Plain("json: " + ec.message()));
  for (std::size_t i = used; i < text.size(); ++i) {
    if (!IsJsonWhiteSpace(text[i])) return Fail(Error::Plain("json: extra data after the value"));
  }
  if (const auto& failure = parser.handler().failure()) return Fail(*failure);
  return parser.handler().TakeAnswer();
}

}  // namespace service::trains
