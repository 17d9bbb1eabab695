/*
 * Reduces decoded departures to the two times of the first entry and writes such a pair as JSON
 * text. Neither step keeps state.
 */
#include "service/trains/next_train.h"

#include "platform/http/json_answer.h"

namespace service::trains {

NextTrain FirstTrain(const AllDepartures& departures) {
  // No departure at all reads like a first departure without an origin list.
  if (!departures.departures || departures.departures->empty()) {
    return {std::string(kNoService), std::string(kNoService)};
  }
  // The check above must come first, since front() on an empty list is undefined.
  const DepartureService& service = departures.departures->front().service;
  if (!service.origin) return {std::string(kNoService), std::string(kNoService)};
  NextTrain train;
  // Each time falls back on its own, so std_time can stand beside eta; two empty sources leave an
  // empty text, not kNoService.
  train.sta = service.sta.empty() ? service.std_time : service.sta;
  train.eta = service.eta.empty() ? service.etd : service.eta;
  return train;
}

std::string EncodeNextTrain(const NextTrain& train) {
  std::string out = "{\"sta\":";
  platform::http::AppendJsonString(out, train.sta);
  out += ",\"eta\":";
  platform::http::AppendJsonString(out, train.eta);
  out += '}';
  return out;
}

}  // namespace service::trains
