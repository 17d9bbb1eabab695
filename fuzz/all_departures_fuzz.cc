// Decodes arbitrary departures-service answers: a decode may fail, but a record that comes out
// holds only valid UTF-8 texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/trains/all_departures.h"

namespace {

// Walks the text one code point at a time, taking its length from the lead byte. An empty text is
// valid; a stray continuation byte or a lead from 0xF8 up is refused.
bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t length;
    std::uint32_t min;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, min = 0x10000;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    // The shift leaves only the payload bits of the lead: for length 3 the mask is 0xFF >> 4 =
    // 0x0F, and E2 82 AC then builds up to 0x20AC.
    std::uint32_t code = c & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    // The minimum catches overlong forms: C0 80 decodes to 0, below the 0x80 where two-byte forms
    // begin. Surrogates and codes past 0x10FFFF are not characters either.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

void Check(std::string_view text) {
  if (!IsValidUtf8(text)) std::abort();
}

// An absent list passes just as an empty one does.
void CheckLocations(const std::optional<std::vector<service::trains::ServiceLocation>>& list) {
  if (!list) return;
  for (const auto& location : *list) {
    Check(location.location_name);
    Check(location.crs);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)service::trains::ParseRfc3339(body);
  const auto decoded = service::trains::DecodeAllDepartures(body);
  if (!decoded) return 0;
  Check(decoded->location_name);
  Check(decoded->crs);
  if (decoded->nrcc_messages) {
    for (const auto& message : *decoded->nrcc_messages) Check(message.value);
  }
  if (decoded->departures) {
    for (const auto& departure : *decoded->departures) {
      const auto& s = departure.service;
      Check(departure.crs);
      CheckLocations(s.origin);
      CheckLocations(s.destination);
      // Pointers, because an initializer list of strings would copy every field of every
      // departure.
      for (const std::string* text :
           {&s.service_id_percent_encoded, &s.service_id_guid, &s.service_id_url_safe, &s.sta,
            &s.eta, &s.std_time, &s.etd, &s.platform, &s.operator_name, &s.operator_code,
            &s.service_id}) {
        Check(*text);
      }
    }
  }
  return 0;
}
