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
// gmtime_r's fields (and its day of the week and of the year; daylight-saving 0), computed here: the C
// library's conversions all take its time-zone lock, which a thread of the parent may have held at a
// fork, so a forked child's log line would wait on it for ever. The log systems stamp their lines with
// this.
void GMTimeWithoutLock(tm* t, time_t time);
// Fields from seconds to day of the year 0, daylight-saving field -1.
tm CreateZeroedTm();

}  // namespace Time
}  // namespace Tav
