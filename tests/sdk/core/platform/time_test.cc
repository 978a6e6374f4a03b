// The lock-free UTC conversion that the log systems stamp their lines with agrees with gmtime_r.
#include <gtest/gtest.h>

#include <ctime>

#include <tav/core/platform/time.h>

namespace {

TEST(GMTimeWithoutLock, AgreesWithTheCLibrary) {
  // Every day from 1600 to 2500 at a varying second of the day (leap days, century years, 2000 and
  // 2400, the years before 1970), and the edges of a day.
  const time_t first = -11676096000;  // 1600-01-01
  const time_t last = 16725225600;    // 2500-01-01
  int checked = 0;
  for (time_t day = first; day < last; day += 86400) {
    for (const time_t offset : {time_t{0}, time_t{1}, (day / 86400 * 7919) % 86400, time_t{86399}}) {
      const time_t when = day + offset;
      tm expected{};
      ASSERT_NE(gmtime_r(&when, &expected), nullptr);
      tm got{};
      Tav::Time::GMTimeWithoutLock(&got, when);
      ASSERT_EQ(got.tm_year, expected.tm_year) << when;
      ASSERT_EQ(got.tm_mon, expected.tm_mon) << when;
      ASSERT_EQ(got.tm_mday, expected.tm_mday) << when;
      ASSERT_EQ(got.tm_hour, expected.tm_hour) << when;
      ASSERT_EQ(got.tm_min, expected.tm_min) << when;
      ASSERT_EQ(got.tm_sec, expected.tm_sec) << when;
      ASSERT_EQ(got.tm_wday, expected.tm_wday) << when;
      ASSERT_EQ(got.tm_yday, expected.tm_yday) << when;
      ASSERT_EQ(got.tm_isdst, 0) << when;
      ++checked;
    }
  }
  EXPECT_GT(checked, 1000000);
}

}  // namespace
