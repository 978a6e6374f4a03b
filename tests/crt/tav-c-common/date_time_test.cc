/*
 * Exercises parsing, formatting and epoch conversion of tav_date_time, mostly around one fixed
 * instant. The parse table pairs text and format with a timestamp or a failure, while the later
 * tests look at zones, buffer limits and rounding. Expected local values are computed with mktime
 * and strftime, so the tests do not depend on the time zone of the machine.
 */
#include <tav/common/date_time.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

// 2024-01-15T10:20:30Z
constexpr int64_t kInstant = 1705314030;

struct ParseCase {
    const char *text;
    tav_date_format format;
    int64_t expected; // -1: must fail with TAV_ERROR_INVALID_DATE_STR
};

TEST(DateTimeTest, ParsesTheThreeFormsAndRejectsTheRest) {
    // Rows with a date alone expect midnight: 10:20:30 is 36000 + 1200 + 30 = 37230 seconds into
    // the day. A zone of +0100 is ahead of UTC, so the instant lies 3600 seconds earlier; -0130
    // puts it 5400 seconds later.
    const ParseCase cases[] = {
        {"2024-01-15T10:20:30Z", TAV_DATE_FORMAT_ISO_8601, kInstant},
        {"2024-01-15T102030Z", TAV_DATE_FORMAT_ISO_8601, kInstant},
        {"2024-01-15T10:20:30.250Z", TAV_DATE_FORMAT_ISO_8601, kInstant},
        {"2024-01-15T10:20:30Ztrailing", TAV_DATE_FORMAT_ISO_8601, kInstant},
        {"2024-01-15", TAV_DATE_FORMAT_ISO_8601, kInstant - 37230},
        {"2024-01-15T10:20:30", TAV_DATE_FORMAT_ISO_8601, -1},
        {"2024-1-15T10:20:30Z", TAV_DATE_FORMAT_ISO_8601, -1},
        {"2024-01-15T10:20:30+01:00", TAV_DATE_FORMAT_ISO_8601, -1},
        {"20240115T102030Z", TAV_DATE_FORMAT_ISO_8601_BASIC, kInstant},
        {"20240115T102030Z", TAV_DATE_FORMAT_AUTO_DETECT, kInstant},
        {"20240115T102030123Z", TAV_DATE_FORMAT_ISO_8601_BASIC, kInstant},
        {"20240115T102030.123Z", TAV_DATE_FORMAT_ISO_8601_BASIC, -1},
        {"20240115T1020301234Z", TAV_DATE_FORMAT_ISO_8601_BASIC, -1},
        {"20240115", TAV_DATE_FORMAT_ISO_8601_BASIC, kInstant - 37230},
        {"Mon, 15 Jan 2024 10:20:30 GMT", TAV_DATE_FORMAT_RFC822, kInstant},
        {"Mon, 15 Jan 2024 10:20:30 GMT", TAV_DATE_FORMAT_AUTO_DETECT, kInstant},
        {"15 Jan 2024 10:20:30 GMT", TAV_DATE_FORMAT_RFC822, kInstant},
        {"Mon, 15 Jan 24 10:20:30 GMT", TAV_DATE_FORMAT_RFC822, kInstant},
        {"Mon, 15 January 2024 10:20:30 UTC", TAV_DATE_FORMAT_RFC822, kInstant},
        {"Mon, 15 jan 2024 10:20:30 ut", TAV_DATE_FORMAT_RFC822, kInstant},
        {"Mon, 15 Jan 2024 10:20:30 Z", TAV_DATE_FORMAT_RFC822, kInstant},
        {"Mon, 15 Jan 2024 10:20:30 +0100", TAV_DATE_FORMAT_RFC822, kInstant - 3600},
        {"Mon, 15 Jan 2024 10:20:30 -0130", TAV_DATE_FORMAT_RFC822, kInstant + 5400},
        {"Mon, 15 Jan 2024 10:20:30 EST", TAV_DATE_FORMAT_RFC822, -1},
        {"Mon, 15 Jan 2024 10:20:30 +01ab", TAV_DATE_FORMAT_RFC822, -1},
        {"Mon, 15 Foo 2024 10:20:30 GMT", TAV_DATE_FORMAT_RFC822, -1},
        {"Mon, 15 Jan 2024 10:20:30 GMTXYZ", TAV_DATE_FORMAT_RFC822, -1},
        {"Mon,15 Jan 2024 10:20:30 GMT", TAV_DATE_FORMAT_RFC822, -1},
        {"Mon, 15 Jan 2024 10:20", TAV_DATE_FORMAT_RFC822, -1},
        {"", TAV_DATE_FORMAT_AUTO_DETECT, -1},
    };
    for (const ParseCase &c : cases) {
        tav_date_time dt;
        tav_byte_cursor text = tav_byte_cursor_from_c_str(c.text);
        int result = tav_date_time_init_from_str_cursor(&dt, &text, c.format);
        // A negative expected value selects the failure branch, so this table cannot describe
        // instants before 1970.
        if (c.expected < 0) {
            EXPECT_EQ(-1, result) << c.text;
            EXPECT_EQ(TAV_ERROR_INVALID_DATE_STR, tav_last_error()) << c.text;
            continue;
        }
        ASSERT_EQ(0, result) << c.text;
        EXPECT_EQ(c.expected, dt.timestamp) << c.text;
        // The rows with fractions, .250 and 123, expect 0 here too: the digits are accepted but
        // their value is dropped.
        EXPECT_EQ(0, dt.milliseconds) << c.text;
        // This holds for numeric offsets and for bare dates as well, not just for text ending in Z
        // or GMT.
        EXPECT_TRUE(dt.utc_assumed) << c.text;
    }
}

TEST(DateTimeTest, ParseFillsBrokenDownFormsAndZone) {
    tav_date_time dt;
    tav_byte_cursor text = tav_byte_cursor_from_c_str("Mon, 15 Jan 2024 10:20:30 +0100");
    ASSERT_EQ(0, tav_date_time_init_from_str_cursor(&dt, &text, TAV_DATE_FORMAT_RFC822));
    // The zone text is kept as written, although the instant has already been converted.
    EXPECT_STREQ("+0100", dt.tz);
    EXPECT_EQ(2024, tav_date_time_year(&dt, false));
    EXPECT_EQ(TAV_DATE_MONTH_JANUARY, tav_date_time_month(&dt, false));
    EXPECT_EQ(15, tav_date_time_month_day(&dt, false));
    EXPECT_EQ(TAV_DATE_DAY_OF_WEEK_MONDAY, tav_date_time_day_of_week(&dt, false));
    // The false argument asks for UTC, so 10:20:30 at +0100 reads as hour 9.
    EXPECT_EQ(9, tav_date_time_hour(&dt, false));
    EXPECT_EQ(20, tav_date_time_minute(&dt, false));
    EXPECT_EQ(30, tav_date_time_second(&dt, false));
    EXPECT_FALSE(tav_date_time_dst(&dt, false));
}

TEST(DateTimeTest, TextWithoutZoneIsLocalTime) {
    tav_date_time dt;
    // The text stops at the space after the seconds, which leaves the zone empty while the rest
    // stays valid.
    tav_byte_cursor text = tav_byte_cursor_from_c_str("Mon, 15 Jan 2024 10:20:30 ");
    ASSERT_EQ(0, tav_date_time_init_from_str_cursor(&dt, &text, TAV_DATE_FORMAT_RFC822));
    EXPECT_FALSE(dt.utc_assumed);
    struct tm local = {};
    // tm_year counts from 1900, so 2024 is 124; tm_mon stays 0, which is January.
    local.tm_year = 124;
    local.tm_mday = 15;
    local.tm_hour = 10;
    local.tm_min = 20;
    local.tm_sec = 30;
    // A negative value lets mktime work out whether daylight saving time applies on that date.
    local.tm_isdst = -1;
    EXPECT_EQ(static_cast<int64_t>(mktime(&local)), dt.timestamp);
    EXPECT_EQ(10, tav_date_time_hour(&dt, true));
}

TEST(DateTimeTest, OverlongTextOverflows) {
    // The 101 digits are no valid date either, so the overflow code below shows that the length is
    // judged before the content.
    std::string text(101, '1');
    tav_byte_buf buf = tav_byte_buf_from_c_str(text.c_str());
    tav_date_time dt;
    EXPECT_EQ(-1, tav_date_time_init_from_str(&dt, &buf, TAV_DATE_FORMAT_AUTO_DETECT));
    EXPECT_EQ(TAV_ERROR_OVERFLOW_DETECTED, tav_last_error());
}

// Runs one formatter on an empty 64-byte buffer and returns what it wrote. A failing formatter is
// recorded without ending the test, and the text returned then simply fails the comparison in the
// caller.
std::string Format(
    int (*fn)(const tav_date_time *, tav_date_format, tav_byte_buf *),
    const tav_date_time &dt,
    tav_date_format format) {
    char storage[64] = {};
    tav_byte_buf buf = tav_byte_buf_from_empty_array(storage, sizeof(storage));
    EXPECT_EQ(0, fn(&dt, format, &buf));
    // The string is cut by buf.len and not at a NUL, so a terminator counted in len would show up
    // as a mismatch.
    return std::string(storage, buf.len);
}

TEST(DateTimeTest, Formatting) {
    tav_date_time dt;
    // With 999 ms added, the expected texts still say second 30: formatting truncates and does not
    // round up to 31.
    tav_date_time_init_epoch_millis(&dt, static_cast<uint64_t>(kInstant) * 1000 + 999);
    EXPECT_EQ("Mon, 15 Jan 2024 10:20:30 GMT", Format(tav_date_time_to_utc_time_str, dt, TAV_DATE_FORMAT_RFC822));
    EXPECT_EQ("2024-01-15T10:20:30Z", Format(tav_date_time_to_utc_time_str, dt, TAV_DATE_FORMAT_ISO_8601));
    EXPECT_EQ("20240115T102030Z", Format(tav_date_time_to_utc_time_str, dt, TAV_DATE_FORMAT_ISO_8601_BASIC));
    EXPECT_EQ("Mon, 15 Jan 2024", Format(tav_date_time_to_utc_time_short_str, dt, TAV_DATE_FORMAT_RFC822));
    EXPECT_EQ("2024-01-15", Format(tav_date_time_to_utc_time_short_str, dt, TAV_DATE_FORMAT_ISO_8601));
    EXPECT_EQ("20240115", Format(tav_date_time_to_utc_time_short_str, dt, TAV_DATE_FORMAT_ISO_8601_BASIC));

    char expected_local[64];
    // The Z in the pattern is a literal character, so the local ISO form ends in Z just like the
    // UTC one.
    size_t n = strftime(expected_local, sizeof(expected_local), "%Y-%m-%dT%H:%M:%SZ", &dt.local_time);
    EXPECT_EQ(std::string(expected_local, n), Format(tav_date_time_to_local_time_str, dt, TAV_DATE_FORMAT_ISO_8601));
    n = strftime(expected_local, sizeof(expected_local), "%Y%m%d", &dt.local_time);
    EXPECT_EQ(
        std::string(expected_local, n),
        Format(tav_date_time_to_local_time_short_str, dt, TAV_DATE_FORMAT_ISO_8601_BASIC));

    char small[12];
    tav_byte_buf buf = tav_byte_buf_from_empty_array(small, sizeof(small));
    // Two bytes count as used, which leaves 10 free for a text of 20 characters. The length must
    // still be 2 after the failure.
    buf.len = 2;
    EXPECT_EQ(-1, tav_date_time_to_utc_time_str(&dt, TAV_DATE_FORMAT_ISO_8601, &buf));
    EXPECT_EQ(TAV_ERROR_SHORT_BUFFER, tav_last_error());
    EXPECT_EQ(2u, buf.len);
    // Automatic detection makes sense for reading alone; a formatter needs a concrete format and
    // reports a bad argument, not a short buffer.
    EXPECT_EQ(-1, tav_date_time_to_utc_time_str(&dt, TAV_DATE_FORMAT_AUTO_DETECT, &buf));
    EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, tav_last_error());
}

TEST(DateTimeTest, EpochConstructorsAndReaders) {
    tav_date_time dt;
    // 1.5 has an exact binary form, so the results below can be compared exactly.
    tav_date_time_init_epoch_secs(&dt, 1.5);
    EXPECT_EQ(1, dt.timestamp);
    EXPECT_EQ(500, dt.milliseconds);
    EXPECT_EQ(1500u, tav_date_time_as_millis(&dt));
    EXPECT_EQ(1500000000u, tav_date_time_as_nanos(&dt));
    EXPECT_DOUBLE_EQ(1.5, tav_date_time_as_epoch_secs(&dt));

    // A fraction that rounds up to a whole second carries instead of giving 1000 ms.
    tav_date_time_init_epoch_secs(&dt, 2.9996);
    EXPECT_EQ(3, dt.timestamp);
    EXPECT_EQ(0, dt.milliseconds);
    // Before the epoch the instant is kept, seconds taken downwards so that milliseconds stay 0..999.
    // Halves round away from zero: -2.0625 is -2.063 s.
    const struct {
        double secs;
        int64_t timestamp;
        int milliseconds;
    } cases[] = {{-1.25, -2, 750}, {-2.0625, -3, 937}, {2.0625, 2, 63}, {-0.9996, -1, 0}, {-0.0625, -1, 937}};
    // For example, -1.25 is -2 s plus 750 ms, and -0.0625 rounds to -0.063 s, which is -1 s plus
    // 937 ms. The sixteenths are exact in binary, so they are true ties at half a millisecond.
    for (const auto &c : cases) {
        tav_date_time_init_epoch_secs(&dt, c.secs);
        EXPECT_EQ(c.timestamp, dt.timestamp) << c.secs;
        EXPECT_EQ(c.milliseconds, dt.milliseconds) << c.secs;
    }

    tav_date_time later;
    tav_date_time_init_epoch_millis(&later, 10999);
    tav_date_time_init_epoch_millis(&dt, 3001);
    // The distance is 7998 ms; expecting 7 rules out rounding to the nearest second.
    EXPECT_EQ(7, tav_date_time_diff(&later, &dt));

    tav_date_time now;
    tav_date_time_init_now(&now);
    int64_t wall = static_cast<int64_t>(time(nullptr));
    // The two clocks are read one after the other, so a small gap is allowed.
    EXPECT_LE(std::llabs(wall - now.timestamp), 2);
}

} // namespace
