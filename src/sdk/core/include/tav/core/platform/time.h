// Calendar conversions of the platform (re-entrant forms).
#pragma once

#include <ctime>

namespace Tav {
namespace Time {

// timegm: the broken-down time read as UTC.
time_t TimeGM(tm* const t);
// localtime_r / gmtime_r of the given seconds.
void LocalTime(tm* t, time_t time);
void GMTime(tm* t, time_t time);
// Fields from seconds to day of the year 0, daylight-saving field -1.
tm CreateZeroedTm();

}  // namespace Time
}  // namespace Tav
