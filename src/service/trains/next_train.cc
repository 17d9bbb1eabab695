#include "service/trains/next_train.h"

#include "service/trains/utf8.h"

namespace service::trains {

NextTrain FirstTrain(const AllDepartures& departures) {
  // No departure at all reads like a first departure without an origin list.
  if (!departures.departures || departures.departures->empty()) {
    return {std::string(kNoService), std::string(kNoService)};
  }
  const DepartureService& service = departures.departures->front().service;
  if (!service.origin) return {std::string(kNoService), std::string(kNoService)};
  NextTrain train;
  train.sta = service.sta.empty() ? service.std_time : service.sta;
  train.eta = service.eta.empty() ? service.etd : service.eta;
  return train;
}

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto unicode_escape = [&](unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
  };
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        // HTML-sensitive characters are escaped so the text is safe inside a page.
        case '<':
        case '>':
        case '&':
          unicode_escape(c);
          break;
        default:
          if (c < 0x20) {
            unicode_escape(c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++pos;
      continue;
    }
    const Utf8Rune rune = DecodeUtf8(text, pos);
    if (rune.value == kInvalidRune) {
      out += "\\ufffd";
    } else if (rune.value == 0x2028 || rune.value == 0x2029) {
      // Line and paragraph separators end a line in JavaScript source.
      unicode_escape(static_cast<unsigned>(rune.value));
    } else {
      out.append(text.substr(pos, rune.length));
    }
    pos += rune.length;
  }
  out += '"';
}

std::string EncodeNextTrain(const NextTrain& train) {
  std::string out = "{\"sta\":";
  AppendJsonString(out, train.sta);
  out += ",\"eta\":";
  AppendJsonString(out, train.eta);
  out += '}';
  return out;
}

}  // namespace service::trains
