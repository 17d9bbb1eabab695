#pragma once

#include <string>
#include <string_view>

#include "service/trains/all_departures.h"

namespace service::trains {

// The next-train answer: the scheduled and the expected time of the first departure.
struct NextTrain {
  std::string sta;  // sta
  std::string eta;  // eta
};

// The text both times take when there is no train to report.
inline constexpr std::string_view kNoService = "No Service";

// Takes the times of the first departure's service: "No Service" in both when there is no
// departure at all (departures absent, null or empty) or the first service has no origin list
// (absent or null; an empty array counts as present). Otherwise sta is the service's sta, or its
// std when sta is empty; eta is its eta, or its etd when eta is empty. Nothing else is read.
NextTrain FirstTrain(const AllDepartures& departures);

// Encodes `train` as compact JSON text {"sta":...,"eta":...}, members in that order, no white
// space and no trailing line break. In the texts <, > and & are written \u003c, \u003e, \u0026,
// U+2028 and U+2029 as \u2028 and \u2029, each byte that is not valid UTF-8 as \ufffd. Cannot
// fail.
std::string EncodeNextTrain(const NextTrain& train);

}  // namespace service::trains
