/*
 * Converts between time_t and tm, mostly through the C library, while GMTimeWithoutLock works out
 * the UTC fields by integer arithmetic alone.
 */
#include <tav/core/platform/time.h>

#include <cstdint>
#include <cstring>

namespace Tav {
namespace Time {

time_t TimeGM(tm* const t) { return timegm(t); }
void LocalTime(tm* t, time_t time) { localtime_r(&time, t); }
void GMTime(tm* t, time_t time) { gmtime_r(&time, t); }

void GMTimeWithoutLock(tm* t, time_t time) {
  // Days since 1970-01-01 and the second of the day, rounded towards the past.
  int64_t days = static_cast<int64_t>(time) / 86400;
  int64_t second = static_cast<int64_t>(time) % 86400;
  // Division truncates towards zero, so time -1 gives day 0, second -1, corrected here to day -1,
  // second 86399.
  if (second < 0) {
    second += 86400;
    --days;
  }
  // The civil date of a day count, over eras of 400 years (146,097 days) from 0000-03-01.
  const int64_t shifted = days + 719468;
  // Subtracting 146096 makes negative days round down: -1 falls in era -1 as day 146096.
  const int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
  const int64_t dayOfEra = shifted - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);  // from March 1st
  // Month 0 is March; day 31 gives month 1 and, below, day 1: April 1st.
  const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  const int64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
  const int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
  // January and February end a year counted from March, so they take the next calendar year.
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static constexpr int kDaysBeforeMonth[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  *t = CreateZeroedTm();
  t->tm_sec = static_cast<int>(second % 60);
  t->tm_min = static_cast<int>(second / 60 % 60);
  t->tm_hour = static_cast<int>(second / 3600);
  t->tm_mday = static_cast<int>(day);
  t->tm_mon = static_cast<int>(month - 1);
  t->tm_year = static_cast<int>(year - 1900);
  // The remainder can be -6, so adding 11 keeps the sum positive; day -1 gives 3, Wednesday.
  t->tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  t->tm_yday = kDaysBeforeMonth[month - 1] + static_cast<int>(day) - 1 + (leap && month > 2 ? 1 : 0);
  t->tm_isdst = 0;
}

tm CreateZeroedTm() {
  tm t;
  memset(&t, 0, sizeof(t));
  t.tm_isdst = -1;
  return t;
}

}  // namespace Time
}  // namespace Tav
