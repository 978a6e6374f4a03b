/*
 * Checks that the high-resolution clock never runs backwards, that the system clock agrees with
 * the C library's time, and that tick conversion handles remainders, overflow and uneven
 * frequencies.
 */
#include <tav/common/clock.h>

#include <gtest/gtest.h>

#include <ctime>

namespace {

TEST(ClockTest, MonotonicAndWallClock) {
    uint64_t previous = 0;
    for (int i = 0; i < 1000; ++i) {
        uint64_t now = 0;
        ASSERT_EQ(0, tav_high_res_clock_get_ticks(&now));
        ASSERT_GE(now, previous);
        previous = now;
    }
    uint64_t wall = 0;
    ASSERT_EQ(0, tav_sys_clock_get_ticks(&wall));
    int64_t seconds = static_cast<int64_t>(wall / 1000000000ull);
    // One second of tolerance, since the two clocks are read one after the other and a second may
    // turn in between.
    EXPECT_LE(std::llabs(seconds - static_cast<int64_t>(time(nullptr))), 1);
}

TEST(ClockTest, UnitConversion) {
    struct Case {
        uint64_t value;
        tav_timestamp_unit from, to;
        uint64_t expected, remainder;
    } cases[] = {
        {1500, TAV_TIMESTAMP_MILLIS, TAV_TIMESTAMP_SECS, 1, 500},
        {2, TAV_TIMESTAMP_SECS, TAV_TIMESTAMP_NANOS, 2000000000ull, 0},
        {1234567, TAV_TIMESTAMP_NANOS, TAV_TIMESTAMP_MICROS, 1234, 567},
        {UINT64_MAX, TAV_TIMESTAMP_SECS, TAV_TIMESTAMP_NANOS, UINT64_MAX, 0},
    };
    // The remainder is in the source unit: 1500 ms is 1 s with 500 ms left. A result too large for
    // 64 bits stays at UINT64_MAX. The preset 99 shows that a remainder of 0 is really written.
    for (const Case &c : cases) {
        uint64_t remainder = 99;
        EXPECT_EQ(c.expected, tav_timestamp_convert(c.value, c.from, c.to, &remainder));
        EXPECT_EQ(c.remainder, remainder);
    }
    uint64_t rem = 0;
    EXPECT_EQ(3u, tav_timestamp_convert_u64(10, 3, 1, &rem));
    EXPECT_EQ(1u, rem);
    EXPECT_EQ(6u, tav_timestamp_convert_u64(10, 3, 2, &rem)); // 3 1/3 s at 2 ticks/s, truncated
    EXPECT_EQ(2u, rem);
}

} // namespace
