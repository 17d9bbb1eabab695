#include "platform/http/query_string.h"

#include "platform/http/percent_encoding.h"

namespace platform::http {

QueryValues ParseQuery(std::string_view raw_query) {
  QueryValues values;
  while (!raw_query.empty()) {
    const std::size_t amp = raw_query.find('&');
    std::string_view piece = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;

    const std::size_t eq = piece.find('=');
    const std::string_view raw_name = piece.substr(0, eq);
    const std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    Result<std::string> name = QueryUnescape(raw_name);
    if (!name) continue;
    Result<std::string> value = QueryUnescape(raw_value);
    if (!value) continue;

    auto it = values.find(*name);
    if (it == values.end()) it = values.emplace(std::move(*name), std::vector<std::string>()).first;
    it->second.push_back(std::move(*value));
  }
  return values;
}

std::string QueryValuesText(const QueryValues& values) {
  std::string out = "map[";
  bool first_entry = true;
  for (const auto& [name, list] : values) {
    if (!first_entry) out += ' ';
    first_entry = false;
    out += name;
    out += ":[";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ' ';
      out += list[i];
    }
    out += ']';
  }
  out += ']';
  return out;
}

}  // namespace platform::http
