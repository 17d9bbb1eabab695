#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace service::trains {

// The departures service's answer for a board between two stations. Members that the service
// accepts but never reads ("any" members: filterLocationName, filtercrs, formation, currentOrigins,
// currentDestinations, rsid, cancelReason, delayReason, adhocAlerts, via, futureChangeTo) are
// checked to be JSON and otherwise dropped, so they have no field here. A list member keeps the
// difference between absent or null (std::nullopt) and an empty array (an empty vector).

struct ServiceLocation {
  std::string location_name;        // locationName
  std::string crs;                  // crs
  bool assoc_is_cancelled = false;  // assocIsCancelled
};

struct DepartureService {
  std::optional<std::vector<ServiceLocation>> origin;       // origin
  std::optional<std::vector<ServiceLocation>> destination;  // destination
  std::string service_id_percent_encoded;                   // serviceIdPercentEncoded
  std::string service_id_guid;                              // serviceIdGuid
  std::string service_id_url_safe;                          // serviceIdUrlSafe
  std::string sta;                                          // sta
  std::string eta;                                          // eta
  std::string std_time;                    // std (named so as not to hide namespace std)
  std::string etd;                         // etd
  std::string platform;                    // platform
  std::string operator_name;               // operator
  std::string operator_code;               // operatorCode
  bool is_circular_route = false;          // isCircularRoute
  bool is_cancelled = false;               // isCancelled
  bool filter_location_cancelled = false;  // filterLocationCancelled
  std::int64_t service_type = 0;           // serviceType
  std::int64_t length = 0;                 // length
  bool detach_front = false;               // detachFront
  bool is_reverse_formation = false;       // isReverseFormation
  std::string service_id;                  // serviceID
};

struct Departure {
  DepartureService service;  // service
  std::string crs;           // crs
};

struct NrccMessage {
  std::string value;  // value
};

struct AllDepartures {
  std::optional<std::vector<Departure>> departures;  // departures
  // generatedAt as an instant (UTC); the epoch when null or absent.
  std::chrono::system_clock::time_point generated_at{};
  std::string location_name;                              // locationName
  std::string crs;                                        // crs
  std::int64_t filter_type = 0;                           // filterType
  std::optional<std::vector<NrccMessage>> nrcc_messages;  // nrccMessages
  bool platform_available = false;                        // platformAvailable
  bool are_services_available = false;                    // areServicesAvailable
};

// Decodes the departures service's answer strictly:
// - the body must be exactly one JSON value (white space around it allowed); a top-level null
//   gives an empty record; any other non-object top level fails;
// - members are matched to fields by key, an exact match first, otherwise ignoring case (ASCII
//   letters, and the KELVIN SIGN and LONG S, which fold onto k and s); unknown
//   members are skipped; when two members land on one field the later one wins;
// - a value of the wrong JSON type fails the whole decode, also in a member that a later
//   duplicate replaces; an integer field takes only a number without fraction or exponent that
//   fits in a signed 64-bit integer; null leaves a field empty;
// - generatedAt must be null or an RFC 3339 date and time text (fraction optional, "Z" or a
//   numeric offset);
// - bytes of a text that are not valid UTF-8, and escapes of lone UTF-16 surrogates, become
//   U+FFFD.
// Returns the record, or a plain failure whose text says what did not fit.
[[nodiscard]] platform::Result<AllDepartures> DecodeAllDepartures(std::string_view body);

// Parses an RFC 3339 date and time ("2024-03-05T09:07:02.25+01:00"); nullopt when it is not one.
std::optional<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view text);

}  // namespace service::trains
