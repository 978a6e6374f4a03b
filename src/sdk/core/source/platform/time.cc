#include <tav/core/platform/time.h>

#include <cstring>

namespace Tav {
namespace Time {

time_t TimeGM(tm* const t) { return timegm(t); }
void LocalTime(tm* t, time_t time) { localtime_r(&time, t); }
void GMTime(tm* t, time_t time) { gmtime_r(&time, t); }

tm CreateZeroedTm() {
  tm t;
  memset(&t, 0, sizeof(t));
  t.tm_isdst = -1;
  return t;
}

}  // namespace Time
}  // namespace Tav
