// Applies arbitrary `fields` values to a fixed answer: a failure is fine, a crash is not.
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/http/field_selection.h"
#include "platform/http/json_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const boost::json::value kAnswer = boost::json::parse(
      R"({"ts":"2024-03-05 09:07:02 +0000 UTC","n":{"a":"xyz","b":[{"c":"\u00e9\u00e9"},1]},)"
      R"("list":[{"id":"1","name":"one"},{"id":"2"}]})");
  const std::string_view fields(reinterpret_cast<const char*>(data), size);
  const auto selected = platform::http::SelectFields(kAnswer, fields);
  if (selected) (void)platform::http::WriteJson(*selected, size % 2 == 0);
  return 0;
}
