/* Date and time values: construction, parsing of three text forms, formatting, accessors. */
#define _GNU_SOURCE
#include <tav/common/date_time.h>

#include <tav/common/c_locale.h>
#include <tav/common/clock.h>

/* Longest date text accepted by the parsers, in bytes. */
#define S_MAX_DATE_STR_LEN 100

/* ---- calendar conversions ---- */

time_t tav_timegm(struct tm *const t) {
    /* Reads the fields as UTC, unlike mktime, which reads them as local time. */
    return timegm(t);
}

void tav_localtime(time_t time, struct tm *t) {
    /* The reentrant form writes into the caller's struct instead of a shared static one. */
    localtime_r(&time, t);
}

void tav_gmtime(time_t time, struct tm *t) {
    gmtime_r(&time, t);
}

/* ---- construction ---- */

static void s_fill_broken_down(struct tav_date_time *dt) {
    /* Both views come from the same timestamp, so they describe one instant. Call this after each
       change of timestamp, as the accessors and formatters read the stored views. */
    tav_gmtime((time_t)dt->timestamp, &dt->gmt_time);
    tav_localtime((time_t)dt->timestamp, &dt->local_time);
}

void tav_date_time_init_epoch_millis(struct tav_date_time *dt, uint64_t ms_since_epoch) {
    TAV_PRECONDITION(dt != NULL);
    memset(dt, 0, sizeof(*dt));
    /* 1500 ms becomes 1 s in timestamp and 500 in milliseconds. */
    dt->timestamp = (int64_t)(ms_since_epoch / 1000);
    dt->milliseconds = (uint16_t)(ms_since_epoch % 1000);
    s_fill_broken_down(dt);
}

void tav_date_time_init_now(struct tav_date_time *dt) {
    /* Starts at 0, so a failed clock read yields the epoch rather than an undefined value. */
    uint64_t now_ns = 0;
    tav_sys_clock_get_ticks(&now_ns);
    tav_date_time_init_epoch_millis(dt, now_ns / 1000000);
}

void tav_date_time_init_epoch_secs(struct tav_date_time *dt, double sec_ms) {
    TAV_PRECONDITION(dt != NULL);
    memset(dt, 0, sizeof(*dt));
    /* The whole part, and the fraction rounded to the nearest millisecond with halves away from zero,
     * as given. The milliseconds field holds 0..999 only, so the instant is then written with the
     * seconds taken downwards: -1.25 is -2 s + 750 ms, and a fraction that rounds to a full second
     * (2.9996) carries into the seconds. */
    const int64_t whole = (int64_t)sec_ms;
    /* The cast above cuts towards zero, so the fraction has the sign of the input: -1.25 gives
       whole -1 and -250 ms. */
    const double fraction_ms = (sec_ms - (double)whole) * 1000.0;
    /* Adding half a millisecond away from zero before the cutting cast rounds to nearest. -0.4 ms
       becomes -0.9 and is cut to 0, so no second is borrowed. */
    int64_t ms = (int64_t)(fraction_ms < 0 ? fraction_ms - 0.5 : fraction_ms + 0.5);
    int64_t seconds = whole;
    /* One step is enough, because ms lies between -1000 and 1000 here. For -2.9996 the parts are
       -2 s and -1000 ms, which become -3 s and 0 ms. */
    if (ms >= 1000) {
        seconds += 1;
        ms -= 1000;
    } else if (ms < 0) {
        seconds -= 1;
        ms += 1000;
    }
    dt->timestamp = seconds;
    dt->milliseconds = (uint16_t)ms;
    s_fill_broken_down(dt);
}

/* ---- parsers ---- */

struct s_parsed {
    /* Calendar fields as written in the text, not yet shifted by the offset. */
    struct tm tm;
    /* Seconds that the text's zone is ahead of UTC; stays 0 for both ISO forms. */
    int64_t offset_secs;
    /* True when the text names a zone, so the fields convert with tav_timegm. False means they are
       read as local time. */
    bool utc;
};

/* Appends one decimal digit to the field: 20 followed by '2' becomes 202. The field must start at
   0. Since the value is below 100000000 before each call, the multiplication fits an int. */
static bool s_digit(uint8_t c, int *value) {
    if (!tav_isdigit(c)) {
        return false;
    }
    *value = *value * 10 + (c - '0');
    /* Fields never need more than a few digits: refuse absurd runs instead of overflowing. */
    return *value < 100000000;
}

/* One character of a numeric field that ends at a separator: when `at_separator` says the separator
 * stands where it may, moves to `next` and restarts the digit count; a digit is added to the field;
 * anything else fails. */
static bool s_field_until(uint8_t c, bool at_separator, int *field, size_t *count, int *state, int next) {
    /* The caller folds the digit count into at_separator. For "20244-" the count is 5, so the
       hyphen is not accepted as a separator, reaches s_digit and fails there. */
    if (at_separator) {
        *state = next;
        *count = 0;
        return true;
    }
    if (!s_digit(c, field)) {
        return false;
    }
    ++*count;
    return true;
}

/* One character of a numeric field of a fixed width: after `width` digits, moves to `next`. */
static bool s_fixed_field(uint8_t c, size_t width, int *field, size_t *count, int *state, int next) {
    if (!s_digit(c, field)) {
        return false;
    }
    /* The last digit itself triggers the move, as no separator follows. Resetting the count lets
       the next field start from zero. */
    if (++*count == width) {
        *state = next;
        *count = 0;
    }
    return true;
}

/* struct tm counts years from 1900, so 2024 is stored as 124. The daylight saving flag is left for
   the caller to set. */
static void s_set_tm(struct s_parsed *out, int year, int month0, int day, int hour, int minute, int second) {
    out->tm.tm_year = year - 1900;
    out->tm.tm_mon = month0;
    out->tm.tm_mday = day;
    out->tm.tm_hour = hour;
    out->tm.tm_min = minute;
    out->tm.tm_sec = second;
}

/* Both ISO forms succeed when the text ended on "Z", or ran out after the day (a date alone, midnight);
 * the value is then UTC. */
static bool
s_finish_iso(struct s_parsed *out, bool complete, int year, int month, int day, int hour, int minute, int second) {
    if (!complete) {
        return false;
    }
    /* The text counts months from 1, struct tm from 0. */
    s_set_tm(out, year, month - 1, day, hour, minute, second);
    out->utc = true;
    return true;
}

enum s_iso_state { S_ISO_YEAR, S_ISO_MONTH, S_ISO_DAY, S_ISO_HOUR, S_ISO_MINUTE, S_ISO_SECOND, S_ISO_FRACTION };

/* Reads texts such as 2024-05-06T07:08:09.123Z one character at a time, with count holding the
   digits seen in the current field. Results go to out at the very end, so a refused text leaves it
   untouched. */
static bool s_parse_iso_extended(const struct tav_byte_cursor *text, struct s_parsed *out) {
    int state = S_ISO_YEAR;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    size_t count = 0;
    bool done = false;

    for (size_t i = 0; i < text->len && !done; ++i) {
        uint8_t c = text->ptr[i];
        bool ok = true;
        switch (state) {
            case S_ISO_YEAR:
                ok = s_field_until(c, c == '-' && count == 4, &year, &count, &state, S_ISO_MONTH);
                break;
            case S_ISO_MONTH:
                ok = s_field_until(c, c == '-' && count == 2, &month, &count, &state, S_ISO_DAY);
                break;
            case S_ISO_DAY:
                ok = s_field_until(c, c == 'T' && count == 2, &day, &count, &state, S_ISO_HOUR);
                break;
            case S_ISO_HOUR:
            case S_ISO_MINUTE: {
                /* Hours and minutes follow the same rule, so one case serves both by choosing the
                   field being filled and the one after it. */
                int *field = state == S_ISO_HOUR ? &hour : &minute;
                int *next_field = state == S_ISO_HOUR ? &minute : &second;
                int next = state == S_ISO_HOUR ? S_ISO_MINUTE : S_ISO_SECOND;
                /* Two digits are required before a colon or the next field is considered. */
                if (count < 2) {
                    ok = s_digit(c, field);
                    ++count;
                } else if (c == ':') {
                    state = next;
                    count = 0;
                } else {
                    /* The separator may be left out: the digit is the next field's first. */
                    ok = s_digit(c, next_field);
                    state = next;
                    /* That digit has already been stored, so the count starts at 1. In "T0708" the
                       second '0' arrives with count 2 and becomes the first digit of the minutes. */
                    count = 1;
                }
                break;
            }
            case S_ISO_SECOND:
                /* Seconds need exactly two digits before Z; with fewer, Z reaches the digit check
                   and fails. */
                if (c == 'Z' && count == 2) {
                    done = true;
                } else {
                    ok = s_field_until(c, c == '.' && count == 2, &second, &count, &state, S_ISO_FRACTION);
                }
                break;
            case S_ISO_FRACTION:
                if (c == 'Z') {
                    done = true;
                } else {
                    /* Fraction digits are checked but not stored, and there may be any number of
                       them. */
                    ok = tav_isdigit(c);
                }
                break;
        }
        if (!ok) {
            return false;
        }
    }

    /* A text that ends in the day state needs no Z. One that stops within the time, such as
       "2024-05-06T07", is refused. */
    return s_finish_iso(out, done || state == S_ISO_DAY, year, month, day, hour, minute, second);
}

/* Reads texts such as 20240506T070809Z. Without separators, the fixed digit counts decide where a
   field ends. */
static bool s_parse_iso_basic(const struct tav_byte_cursor *text, struct s_parsed *out) {
    enum { B_YEAR, B_MONTH, B_DAY, B_HOUR, B_MINUTE, B_SECOND, B_END };
    int state = B_YEAR;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    size_t count = 0;
    bool done = false;

    for (size_t i = 0; i < text->len && !done; ++i) {
        uint8_t c = text->ptr[i];
        bool ok = true;
        switch (state) {
            case B_YEAR:
                ok = s_fixed_field(c, 4, &year, &count, &state, B_MONTH);
                break;
            case B_MONTH:
                ok = s_fixed_field(c, 2, &month, &count, &state, B_DAY);
                break;
            case B_DAY:
                /* The day ends at 'T' rather than by width, so the state is still B_DAY when the
                   text holds a date alone, which the final check relies on. */
                ok = s_field_until(c, c == 'T' && count == 2, &day, &count, &state, B_HOUR);
                break;
            case B_HOUR:
                ok = s_fixed_field(c, 2, &hour, &count, &state, B_MINUTE);
                break;
            case B_MINUTE:
                ok = s_fixed_field(c, 2, &minute, &count, &state, B_SECOND);
                break;
            case B_SECOND:
                /* The count is 0 on entering B_END, where it goes on to count the millisecond
                   digits. */
                ok = s_fixed_field(c, 2, &second, &count, &state, B_END);
                break;
            case B_END:
                /* Either "Z" right after the seconds or three digits of milliseconds and then "Z". */
                if (c == 'Z' && (count == 0 || count == 3)) {
                    done = true;
                } else if (tav_isdigit(c) && count < 4) {
                    /* A fourth digit is still counted, which leaves count at 4 so that a following
                       Z is refused. The digits themselves are not stored. */
                    ++count;
                } else {
                    ok = false;
                }
                break;
        }
        if (!ok) {
            return false;
        }
    }

    return s_finish_iso(out, done || state == B_DAY, year, month, day, hour, minute, second);
}

/* The index is the month number struct tm uses, 0 for January. */
static const char *s_month_names[12] = {
    "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};

/* Reads three bytes of word without a length check, so the caller must make sure they exist. */
static bool s_three_letters_eq(const uint8_t *word, const char *name) {
    return tav_array_eq_ignore_case(word, 3, name, 3);
}

/* Reads texts such as "Wed, 02 Oct 2002 08:05:09 GMT", with the weekday optional. The zone is
   copied to tz, whose six bytes hold up to five characters and the terminator. */
static bool s_parse_rfc822(const struct tav_byte_cursor *text, struct s_parsed *out, char tz[6]) {
    enum { R_WEEKDAY, R_SEPARATOR, R_DAY, R_MONTH, R_YEAR, R_HOUR, R_MINUTE, R_SECOND, R_ZONE };
    int state = R_WEEKDAY;
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    /* -1 marks a month name that has not been matched, since 0 is January. */
    int month = -1;
    size_t count = 0;
    size_t month_start = 0;
    size_t tz_len = 0;

    for (size_t i = 0; i < text->len; ++i) {
        uint8_t c = text->ptr[i];
        switch (state) {
            case R_WEEKDAY:
                /* Letters before the comma are skipped and not compared with the date. */
                if (c == ',') {
                    state = R_SEPARATOR;
                } else if (tav_isdigit(c)) {
                    state = R_DAY;
                    /* Without a weekday the text opens with the day, so this digit already belongs
                       to it and has to be kept. */
                    day = c - '0';
                    count = 1;
                } else if (!tav_isalpha(c)) {
                    return false;
                }
                break;
            case R_SEPARATOR:
                /* Exactly one whitespace character is taken between the comma and the day. */
                if (!tav_isspace(c)) {
                    return false;
                }
                state = R_DAY;
                count = 0;
                break;
            case R_DAY:
                /* One digit is enough, so "2 Oct" and "02 Oct" both work. */
                if (!s_field_until(c, tav_isspace(c) && count > 0, &day, &count, &state, R_MONTH)) {
                    return false;
                }
                if (state == R_MONTH) {
                    /* i is at the whitespace, so the month name starts one further on. */
                    month_start = i + 1;
                }
                break;
            case R_MONTH:
                if (tav_isspace(c) && count >= 2) {
                    /* Fewer than three letters would let the comparison below read past the word.
                       Longer names match on their first three, so "October" counts as "oct". */
                    if (count < 3) {
                        return false;
                    }
                    for (int m = 0; m < 12; ++m) {
                        if (s_three_letters_eq(text->ptr + month_start, s_month_names[m])) {
                            month = m;
                            break;
                        }
                    }
                    if (month < 0) {
                        return false;
                    }
                    state = R_YEAR;
                    count = 0;
                } else if (tav_isalpha(c)) {
                    ++count;
                } else {
                    return false;
                }
                break;
            case R_YEAR:
                if (tav_isspace(c) && (count == 4 || count == 2)) {
                    /* Two-digit years belong to this century: 24 becomes 2024. With three digits
                       the whitespace is not accepted as a separator and fails as a digit. */
                    if (count == 2) {
                        year += 2000;
                    }
                    state = R_HOUR;
                    count = 0;
                } else if (s_digit(c, &year)) {
                    ++count;
                } else {
                    return false;
                }
                break;
            case R_HOUR:
                if (!s_field_until(c, c == ':' && count == 2, &hour, &count, &state, R_MINUTE)) {
                    return false;
                }
                break;
            case R_MINUTE:
                if (!s_field_until(c, c == ':' && count == 2, &minute, &count, &state, R_SECOND)) {
                    return false;
                }
                break;
            case R_SECOND:
                /* Whitespace after the seconds is required, as it is the way into the zone state. */
                if (!s_field_until(c, tav_isspace(c) && count == 2, &second, &count, &state, R_ZONE)) {
                    return false;
                }
                break;
            case R_ZONE:
                /* The limit of five keeps the terminator within tz, and it fits the longest form,
                   a sign with four digits. */
                if (tz_len >= 5 || !(tav_isalnum(c) || c == '+' || c == '-')) {
                    return false;
                }
                tz[tz_len++] = (char)c;
                tz[tz_len] = 0;
                break;
        }
    }

    /* A text that ends before the zone state lacks a field or the whitespace after the seconds. */
    if (state != R_ZONE) {
        return false;
    }

    out->offset_secs = 0;
    /* With an empty zone utc stays false, and the fields are later read as local time. */
    if (tz_len > 0) {
        const uint8_t *z = (const uint8_t *)tz;
        if (z[0] == 'Z') {
            out->utc = true;
        } else if (tz_len == 2 && tav_array_eq_ignore_case(z, 2, "ut", 2)) {
            out->utc = true;
        } else if (tz_len == 5 && (z[0] == '+' || z[0] == '-')) {
            /* The offset must be four digits: letters are not read as numbers. */
            for (int k = 1; k < 5; ++k) {
                if (!tav_isdigit(z[k])) {
                    return false;
                }
            }
            int64_t hours = (z[1] - '0') * 10 + (z[2] - '0');
            int64_t minutes = (z[3] - '0') * 10 + (z[4] - '0');
            /* "+0530" gives 5 * 3600 + 30 * 60 = 19800 seconds; a minus sign negates it below. */
            out->offset_secs = hours * 3600 + minutes * 60;
            if (z[0] == '-') {
                out->offset_secs = -out->offset_secs;
            }
            /* The offset fixes the instant, so the fields convert as UTC and the caller subtracts
               the offset. */
            out->utc = true;
        } else if (tz_len >= 3 && (s_three_letters_eq(z, "utc") || s_three_letters_eq(z, "gmt"))) {
            out->utc = true;
        } else {
            /* Other zone names, such as "EST", are refused instead of being taken for local time. */
            return false;
        }
    }

    s_set_tm(out, year, month, day, hour, minute, second);
    return true;
}

/* Parses the text in the given format and fills dt. A text that is too long is refused before dt
   is touched; one that does not parse leaves dt cleared, except that tz may hold zone characters
   already read. */
int tav_date_time_init_from_str_cursor(
    struct tav_date_time *dt, const struct tav_byte_cursor *date_str_cursor, enum tav_date_format fmt) {
    TAV_PRECONDITION(dt != NULL);
    TAV_PRECONDITION(tav_byte_cursor_is_valid(date_str_cursor));

    if (date_str_cursor->len > S_MAX_DATE_STR_LEN) {
        return tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
    }
    memset(dt, 0, sizeof(*dt));

    struct s_parsed parsed;
    bool ok = false;
    switch (fmt) {
        case TAV_DATE_FORMAT_ISO_8601:
            memset(&parsed, 0, sizeof(parsed));
            ok = s_parse_iso_extended(date_str_cursor, &parsed);
            break;
        case TAV_DATE_FORMAT_ISO_8601_BASIC:
            memset(&parsed, 0, sizeof(parsed));
            ok = s_parse_iso_basic(date_str_cursor, &parsed);
            break;
        case TAV_DATE_FORMAT_RFC822:
            memset(&parsed, 0, sizeof(parsed));
            ok = s_parse_rfc822(date_str_cursor, &parsed, dt->tz);
            break;
        case TAV_DATE_FORMAT_AUTO_DETECT:
            memset(&parsed, 0, sizeof(parsed));
            /* The forms are tried in turn. The extended form needs a hyphen after four digits,
               where the basic form needs a fifth digit, so no text suits both. */
            ok = s_parse_iso_extended(date_str_cursor, &parsed);
            if (!ok) {
                memset(&parsed, 0, sizeof(parsed));
                ok = s_parse_iso_basic(date_str_cursor, &parsed);
            }
            if (!ok) {
                memset(&parsed, 0, sizeof(parsed));
                memset(dt->tz, 0, sizeof(dt->tz));
                ok = s_parse_rfc822(date_str_cursor, &parsed, dt->tz);
            }
            break;
        default:
            /* A format value outside the enum is reported like an unreadable text. */
            ok = false;
            break;
    }
    if (!ok) {
        return tav_raise_error(TAV_ERROR_INVALID_DATE_STR);
    }

    dt->utc_assumed = parsed.utc;
    /* 0 states that no daylight saving applies, as is right for UTC. -1 asks mktime to work it out
       from the local zone's rules. */
    parsed.tm.tm_isdst = parsed.utc ? 0 : -1;
    if (parsed.utc) {
        /* 10:00 at +0200 has an offset of 7200, so subtracting it gives 08:00 UTC. */
        dt->timestamp = (int64_t)tav_timegm(&parsed.tm) - parsed.offset_secs;
    } else {
        dt->timestamp = (int64_t)mktime(&parsed.tm);
    }
    /* The parsers keep no fraction, so a parsed time is exact to the second. */
    dt->milliseconds = 0;
    /* The stored views are rebuilt from the timestamp, which also supplies weekday and day of
       year, neither of which the parsers set. */
    s_fill_broken_down(dt);
    return TAV_OP_SUCCESS;
}

int tav_date_time_init_from_str(
    struct tav_date_time *dt, const struct tav_byte_buf *date_str, enum tav_date_format fmt) {
    TAV_PRECONDITION(date_str != NULL);
    /* Checked on the buffer itself, before a cursor is built over it. */
    if (date_str->len > S_MAX_DATE_STR_LEN) {
        return tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
    }
    struct tav_byte_cursor cursor = tav_byte_cursor_from_buf(date_str);
    return tav_date_time_init_from_str_cursor(dt, &cursor, fmt);
}

/* ---- formatting ---- */

static int s_format(const struct tm *tm, const char *pattern, struct tav_byte_buf *output_buf) {
    TAV_PRECONDITION(tav_byte_buf_is_valid(output_buf));
    /* Day and month names must come out in English whatever locale the process has set. If that
       locale could not be created, the plain strftime below uses the current one. */
    const locale_t c_locale = tav_c_locale();
    /* Text is appended behind what the buffer already holds, and the buffer does not grow. */
    size_t available = output_buf->capacity - output_buf->len;
    if (available == 0) {
        return tav_raise_error(TAV_ERROR_SHORT_BUFFER);
    }
    size_t written = c_locale
                         ? strftime_l((char *)output_buf->buffer + output_buf->len, available, pattern, tm, c_locale)
                         : strftime((char *)output_buf->buffer + output_buf->len, available, pattern, tm);
    /* strftime gives 0 when the text and its terminator do not fit, and no pattern used here
       yields an empty text. "2024-05-06" needs 11 free bytes. */
    if (written == 0) {
        return tav_raise_error(TAV_ERROR_SHORT_BUFFER);
    }
    /* The terminator is not counted, so the next append overwrites it. */
    output_buf->len += written;
    return TAV_OP_SUCCESS;
}

/* Chooses the strftime pattern; short forms hold the date without the time. NULL marks a format
   that cannot be written, such as auto-detect, which makes sense for parsing alone. */
static const char *s_pattern(enum tav_date_format fmt, bool local, bool short_form) {
    switch (fmt) {
        case TAV_DATE_FORMAT_RFC822:
            if (short_form) {
                return "%a, %d %b %Y";
            }
            /* UTC output uses the fixed word GMT, while local output takes the zone name from the
               broken-down time. */
            return local ? "%a, %d %b %Y %H:%M:%S %Z" : "%a, %d %b %Y %H:%M:%S GMT";
        case TAV_DATE_FORMAT_ISO_8601:
            return short_form ? "%Y-%m-%d" : "%Y-%m-%dT%H:%M:%SZ";
        case TAV_DATE_FORMAT_ISO_8601_BASIC:
            return short_form ? "%Y%m%d" : "%Y%m%dT%H%M%SZ";
        default:
            return NULL;
    }
}

static int s_to_str(
    const struct tav_date_time *dt,
    enum tav_date_format fmt,
    struct tav_byte_buf *output_buf,
    bool local,
    bool short_form) {
    TAV_PRECONDITION(dt != NULL);
    const char *pattern = s_pattern(fmt, local, short_form);
    if (!pattern) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    /* The views were computed when dt was set, so formatting does no time zone conversion. */
    return s_format(local ? &dt->local_time : &dt->gmt_time, pattern, output_buf);
}

int tav_date_time_to_local_time_str(
    const struct tav_date_time *dt, enum tav_date_format fmt, struct tav_byte_buf *output_buf) {
    return s_to_str(dt, fmt, output_buf, true, false);
}

int tav_date_time_to_utc_time_str(
    const struct tav_date_time *dt, enum tav_date_format fmt, struct tav_byte_buf *output_buf) {
    return s_to_str(dt, fmt, output_buf, false, false);
}

int tav_date_time_to_local_time_short_str(
    const struct tav_date_time *dt, enum tav_date_format fmt, struct tav_byte_buf *output_buf) {
    return s_to_str(dt, fmt, output_buf, true, true);
}

int tav_date_time_to_utc_time_short_str(
    const struct tav_date_time *dt, enum tav_date_format fmt, struct tav_byte_buf *output_buf) {
    return s_to_str(dt, fmt, output_buf, false, true);
}

/* ---- reading ---- */

double tav_date_time_as_epoch_secs(const struct tav_date_time *dt) {
    /* Reverses tav_date_time_init_epoch_secs: -2 s and 750 ms give -1.25 again. */
    return (double)dt->timestamp + (double)dt->milliseconds / 1000.0;
}

uint64_t tav_date_time_as_millis(const struct tav_date_time *dt) {
    /* Unsigned arithmetic wraps for times before 1970; -2 s and 750 ms give the bit pattern of
       -1250. */
    return (uint64_t)dt->timestamp * 1000u + dt->milliseconds;
}

uint64_t tav_date_time_as_nanos(const struct tav_date_time *dt) {
    /* 1 s and 5 ms give 1005000000. */
    return (uint64_t)dt->timestamp * 1000000000u + (uint64_t)dt->milliseconds * 1000000u;
}

int64_t tav_date_time_diff(const struct tav_date_time *a, const struct tav_date_time *b) {
    /* Whole seconds, positive when a is later. Milliseconds do not count, so 10.900 against 9.100
       gives 1. */
    return a->timestamp - b->timestamp;
}

/* The pointer leads into dt, so it is valid as long as dt is. */
static const struct tm *s_tm(const struct tav_date_time *dt, bool local_time) {
    return local_time ? &dt->local_time : &dt->gmt_time;
}

uint16_t tav_date_time_year(const struct tav_date_time *dt, bool local_time) {
    return (uint16_t)(s_tm(dt, local_time)->tm_year + 1900);
}

enum tav_date_month tav_date_time_month(const struct tav_date_time *dt, bool local_time) {
    /* The cast relies on the enum numbering months as struct tm does, with January as 0. */
    return (enum tav_date_month)s_tm(dt, local_time)->tm_mon;
}

uint8_t tav_date_time_month_day(const struct tav_date_time *dt, bool local_time) {
    return (uint8_t)s_tm(dt, local_time)->tm_mday;
}

enum tav_date_day_of_week tav_date_time_day_of_week(const struct tav_date_time *dt, bool local_time) {
    /* struct tm counts weekdays from Sunday as 0, and the enum has to match. */
    return (enum tav_date_day_of_week)s_tm(dt, local_time)->tm_wday;
}

uint8_t tav_date_time_hour(const struct tav_date_time *dt, bool local_time) {
    return (uint8_t)s_tm(dt, local_time)->tm_hour;
}

uint8_t tav_date_time_minute(const struct tav_date_time *dt, bool local_time) {
    return (uint8_t)s_tm(dt, local_time)->tm_min;
}

uint8_t tav_date_time_second(const struct tav_date_time *dt, bool local_time) {
    return (uint8_t)s_tm(dt, local_time)->tm_sec;
}

bool tav_date_time_dst(const struct tav_date_time *dt, bool local_time) {
    /* A negative flag means unknown and is reported as false. The UTC view has no daylight saving,
       so it gives false as well. */
    return s_tm(dt, local_time)->tm_isdst > 0;
}
