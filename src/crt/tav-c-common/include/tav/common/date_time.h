#ifndef TAV_COMMON_DATE_TIME_H
#define TAV_COMMON_DATE_TIME_H
/*
 * Date and time values: one instant with its broken-down UTC and local forms, made from the
 * clock, from epoch milliseconds or seconds, or parsed from RFC 822, ISO 8601 extended or ISO 8601
 * basic text, and written back as text (always in the C locale) into a byte buffer's free
 * capacity (buffers never grow here).
 *
 * Errors: TAV_ERROR_OVERFLOW_DETECTED (text above 100 bytes), TAV_ERROR_INVALID_DATE_STR (text
 * does not parse), TAV_ERROR_INVALID_ARGUMENT (unknown output format), TAV_ERROR_SHORT_BUFFER
 * (formatted text does not fit). Values are plain records: no locking.
 */
#include <tav/common/byte_buf.h>

#include <stdbool.h>
#include <stdint.h>
#include <time.h>

TAV_EXTERN_C_BEGIN

enum tav_date_format {
    TAV_DATE_FORMAT_RFC822 = 0,
    TAV_DATE_FORMAT_ISO_8601 = 1,
    TAV_DATE_FORMAT_ISO_8601_BASIC = 2,
    TAV_DATE_FORMAT_AUTO_DETECT = 3,
};

enum tav_date_month {
    TAV_DATE_MONTH_JANUARY = 0,
    TAV_DATE_MONTH_FEBRUARY,
    TAV_DATE_MONTH_MARCH,
    TAV_DATE_MONTH_APRIL,
    TAV_DATE_MONTH_MAY,
    TAV_DATE_MONTH_JUNE,
    TAV_DATE_MONTH_JULY,
    TAV_DATE_MONTH_AUGUST,
    TAV_DATE_MONTH_SEPTEMBER,
    TAV_DATE_MONTH_OCTOBER,
    TAV_DATE_MONTH_NOVEMBER,
    TAV_DATE_MONTH_DECEMBER,
};

enum tav_date_day_of_week {
    TAV_DATE_DAY_OF_WEEK_SUNDAY = 0,
    TAV_DATE_DAY_OF_WEEK_MONDAY,
    TAV_DATE_DAY_OF_WEEK_TUESDAY,
    TAV_DATE_DAY_OF_WEEK_WEDNESDAY,
    TAV_DATE_DAY_OF_WEEK_THURSDAY,
    TAV_DATE_DAY_OF_WEEK_FRIDAY,
    TAV_DATE_DAY_OF_WEEK_SATURDAY,
};

struct tav_date_time {
    int64_t timestamp;     /* seconds since 1970-01-01T00:00:00Z */
    uint16_t milliseconds; /* 0 to 999 */
    char tz[6];            /* zone text read by the RFC 822 parser, else empty */
    struct tm gmt_time;
    struct tm local_time;
    bool utc_assumed;
};

void tav_date_time_init_now(struct tav_date_time *dt);
void tav_date_time_init_epoch_millis(struct tav_date_time *dt, uint64_t ms_since_epoch);
/* Whole seconds and the fraction rounded to the nearest millisecond (halves away from zero). The
 * milliseconds stay in 0..999: a negative instant keeps its value with the seconds taken downwards
 * (-1.25 gives -2 s + 750 ms), and a fraction that rounds to 1000 ms carries into the seconds. */
void tav_date_time_init_epoch_secs(struct tav_date_time *dt, double sec_ms);
int tav_date_time_init_from_str(
    struct tav_date_time *dt, const struct tav_byte_buf *date_str, enum tav_date_format fmt);
int tav_date_time_init_from_str_cursor(
    struct tav_date_time *dt, const struct tav_byte_cursor *date_str_cursor, enum tav_date_format fmt);

/* Append the text to output_buf's free capacity (len grows by the text's length; no NUL). */
int tav_date_time_to_local_time_str(
    const struct tav_date_time *dt, enum tav_date_format fmt, struct tav_byte_buf *output_buf);
int tav_date_time_to_utc_time_str(
    const struct tav_date_time *dt, enum tav_date_format fmt, struct tav_byte_buf *output_buf);
int tav_date_time_to_local_time_short_str(
    const struct tav_date_time *dt, enum tav_date_format fmt, struct tav_byte_buf *output_buf);
int tav_date_time_to_utc_time_short_str(
    const struct tav_date_time *dt, enum tav_date_format fmt, struct tav_byte_buf *output_buf);

double tav_date_time_as_epoch_secs(const struct tav_date_time *dt);
uint64_t tav_date_time_as_millis(const struct tav_date_time *dt);
uint64_t tav_date_time_as_nanos(const struct tav_date_time *dt);
/* a's timestamp minus b's, in whole seconds. */
int64_t tav_date_time_diff(const struct tav_date_time *a, const struct tav_date_time *b);

uint16_t tav_date_time_year(const struct tav_date_time *dt, bool local_time);
enum tav_date_month tav_date_time_month(const struct tav_date_time *dt, bool local_time);
uint8_t tav_date_time_month_day(const struct tav_date_time *dt, bool local_time);
enum tav_date_day_of_week tav_date_time_day_of_week(const struct tav_date_time *dt, bool local_time);
uint8_t tav_date_time_hour(const struct tav_date_time *dt, bool local_time);
uint8_t tav_date_time_minute(const struct tav_date_time *dt, bool local_time);
uint8_t tav_date_time_second(const struct tav_date_time *dt, bool local_time);
bool tav_date_time_dst(const struct tav_date_time *dt, bool local_time);

/* Calendar conversions: broken-down UTC time to seconds; seconds to local / UTC broken-down time. */
time_t tav_timegm(struct tm *const t);
void tav_localtime(time_t time, struct tm *t);
void tav_gmtime(time_t time, struct tm *t);

TAV_EXTERN_C_END

#endif /* TAV_COMMON_DATE_TIME_H */
