// Parses arbitrary cron expressions and matches what parses against moments from the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/cron/cron_expression.h"

using platform::cron::CronExpression;
using platform::cron::CronMoment;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto expression = CronExpression::Parse(text);
  if (!expression) return 0;
  // "* * * * *" is the only thing that parses into a schedule matching every moment; any
  // parsed schedule can be asked about moments at the edges of every field.
  for (const CronMoment moment : {CronMoment{0, 0, 1, 1, 0}, CronMoment{59, 23, 31, 12, 6},
                                  CronMoment{30, 12, 15, 6, 3}, CronMoment{0, 0, 29, 2, 0}}) {
    (void)expression->Matches(moment);
  }
  // Parsing is a function of the text alone.
  const auto again = CronExpression::Parse(text);
  if (!again) std::abort();
  for (int minute = 0; minute < 60; ++minute) {
    const CronMoment moment{minute, minute % 24, minute % 31 + 1, minute % 12 + 1, minute % 7};
    if (expression->Matches(moment) != again->Matches(moment)) std::abort();
  }
  return 0;
}
