#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/base/error.h"

namespace platform::cron {

// A moment as a schedule sees it, in the scheduler's zone.
struct CronMoment {
  int minute = 0;        // 0-59
  int hour = 0;          // 0-23
  int day_of_month = 1;  // 1-31
  int month = 1;         // 1-12
  int day_of_week = 0;   // 0-6, 0 being Sunday
};

// Returns the moment of `t` read in the zone `utc_offset` east of UTC.
CronMoment MomentAt(std::chrono::system_clock::time_point t, std::chrono::seconds utc_offset);

// A five-field cron schedule: minute, hour, day of the month, month, day of the week, separated
// by blanks. Each field is a comma-separated list of items; an item is "*" (the whole range), a
// number, a range "a-b", or either of "*" and "a-b" followed by "/step"; "a/step" means from a to
// the end of the range (Saturday for the day of the week). Months and days of the week may also be
// given by their English three-letter names (JAN, MON, any case); 7 is another name for Sunday. A
// moment matches when every one of the five fields holds its value.
class CronExpression {
 public:
  // Parses `text`. Fails with a plain error naming the field that does not parse: a wrong number of
  // fields, an empty item, a value outside its field's range, a range whose start is after its end,
  // a step that is not a positive number.
  [[nodiscard]] static Result<CronExpression> Parse(std::string_view text);

  bool Matches(const CronMoment& moment) const;

 private:
  // One bit per allowed value of each field.
  std::uint64_t minutes_ = 0, hours_ = 0, days_of_month_ = 0, months_ = 0, days_of_week_ = 0;
};

}  // namespace platform::cron
