// Date, time and timestamp conversions, GUIDs and intervals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "conversion/cell_text.h"
#include "conversion/converter.h"
#include "conversion/data_types_utils.h"
#include "conversion_support.h"

namespace {

// Compares field by field because the C struct has no equality operator of its own.
bool SameTimestamp(const tagTIMESTAMP_STRUCT& a, const tagTIMESTAMP_STRUCT& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
           a.second == b.second && a.fraction == b.fraction;
}

// The local date, which a text or cell holding only a time receives when it becomes a timestamp.
// tm_year counts from 1900 and tm_mon from 0, so 124 and 0 give January 2024.
tagDATE_STRUCT Today() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return tagDATE_STRUCT{static_cast<SQLSMALLINT>(tm.tm_year + 1900), static_cast<SQLUSMALLINT>(tm.tm_mon + 1),
                          static_cast<SQLUSMALLINT>(tm.tm_mday)};
}

const Outcome kInvalidError = Error("22018", kInvalid);
// A warning has return code 1, so the value is still written and the tests go on to compare it.
const Outcome kFractionWarning = Warning("01S07", kFraction);

// The table fixes how lenient the reading is. Spaces around the text are skipped but a tab is not,
// and exactly one space separates date and time. Days run from 1 to 31 whatever the month, so
// February 30 passes. Hour 24 passes while minute 60 does not, and fields need their full number
// of digits.
TEST(ConversionDateTime, TimestampText) {
    struct Case {
        const char* text;
        // The number of fraction digits to keep. At 3, ".1234" becomes 123000000 with a warning.
        // Characters past the limit are dropped unread: ".12x" is invalid at 3, where the x would
        // be kept, but only a truncation at 2.
        int precision;
        // Left empty for the texts that fail, since it is compared only after a success or a
        // warning. The fraction is in billionths of a second, so ".5" is 500000000.
        tagTIMESTAMP_STRUCT expected;
        Outcome outcome;
    };
    const tagDATE_STRUCT today = Today();
    const std::vector<Case> cases = {
        {"2024-01-15 12:34:56", 38, {2024, 1, 15, 12, 34, 56, 0}, kOk},
        {"2024-01-15", 38, {2024, 1, 15, 0, 0, 0, 0}, kOk},
        {"  2024-02-30  ", 38, {2024, 2, 30, 0, 0, 0, 0}, kOk},
        {"0000-01-01 24:00:00", 38, {0, 1, 1, 24, 0, 0, 0}, kOk},
        {"2024-01-15 12:34:56.123456789", 38, {2024, 1, 15, 12, 34, 56, 123456789}, kOk},
        {"2024-01-15 12:34:56.1234567891", 38, {}, kInvalidError},
        {"12:34:56", 38, {today.year, today.month, today.day, 12, 34, 56, 0}, kOk},
        {"12:34:56.5", 3, {today.year, today.month, today.day, 12, 34, 56, 500000000}, kOk},
        {"12:34:56.1234", 3, {today.year, today.month, today.day, 12, 34, 56, 123000000}, kFractionWarning},
        {"12:34:56.12x", 3, {}, kInvalidError},
        {"12:34:56.12x", 2, {today.year, today.month, today.day, 12, 34, 56, 120000000}, kFractionWarning},
        {"12:34:56.5", 0, {today.year, today.month, today.day, 12, 34, 56, 0}, kFractionWarning},
        {"12:34:56.", 0, {today.year, today.month, today.day, 12, 34, 56, 0}, kOk},
        {"2024-01-15T12:34:56", 38, {}, kInvalidError},
        {"2024-01-15  12:34:56", 38, {}, kInvalidError},
        {"2024-01-15 12:34", 38, {}, kInvalidError},
        {"\t12:34:56", 38, {}, kInvalidError},
        {"24:60:00", 38, {}, kInvalidError},
        {"25:00:00", 38, {}, kInvalidError},
        {"9:05:00", 38, {}, kInvalidError},
        {"2024-00-10", 38, {}, kInvalidError},
        {"2024-13-10", 38, {}, kInvalidError},
        {"2024-01-00", 38, {}, kInvalidError},
        {"2024-01-32", 38, {}, kInvalidError},
        {"-024-01-01", 38, {}, kInvalidError},
        {"", 38, {}, kInvalidError},
        {"   ", 38, {}, kInvalidError},
    };
    for (const Case& c : cases) {
        ConversionContext context;
        // Set before the conversion because the reader takes the limit for fraction digits from
        // the context.
        context.precision = static_cast<SQLSMALLINT>(c.precision);
        Outcome o;
        const auto value = ConvertTo<tagTIMESTAMP_STRUCT>(TextCell(c.text), SQL_C_TYPE_TIMESTAMP, &o, &context);
        EXPECT_EQ(o, c.outcome) << c.text;
        if (o.rc >= 0) {
            EXPECT_TRUE(SameTimestamp(value, c.expected)) << c.text;
        }
    }
}

// The service's date and timestamp forms are read by a quicker reader
// first; whatever it takes must come out as the general reading gives it
// (fields, warning, for every precision), and whatever it leaves must be
// left untouched for the general reading.
TEST(ConversionDateTime, ServiceFormsReadAsTheGeneralReadingReadsThem) {
    // The list mixes plain service forms with near misses: one wrong separator, a missing digit, a
    // letter inside the fraction, a byte above 127, or a field one past its limit. A quick reader
    // that checks too little would accept one of them.
    const char* const texts[] = {
        "2024-02-29",
        "0000-01-01",
        "9999-12-31",
        "2024-01-31",
        "2024-12-01",
        "2024-13-01",
        "2024-00-10",
        "2024-01-00",
        "2024-01-32",
        "2024-1-01",
        "2024/01/01",
        "2024-01-0a",
        "a024-01-01",
        " 2024-01-01",
        "2024-01-01 ",
        "2024-01-01 00:00:00",
        "2024-01-01 23:59:59",
        "2024-01-01 24:00:00",
        "2024-01-01 24:59:59",
        "2024-01-01 25:00:00",
        "2024-01-01 12:60:00",
        "2024-01-01 12:00:60",
        "2024-01-01T12:34:56",
        "2024-01-01 12-34-56",
        "2024-01-01 12:34",
        "2024-01-01 1:02:03",
        "2024-01-01 12:34:5\xff",
        "2024-01-01 12:34:56.",
        "2024-01-01 12:34:56.0",
        "2024-01-01 12:34:56.1",
        "2024-01-01 12:34:56.120",
        "2024-01-01 12:34:56.123",
        "2024-01-01 12:34:56.000001",
        "2024-01-01 12:34:56.123456",
        "2024-01-01 12:34:56.1234567",
        "2024-01-01 12:34:56.123456789",
        "2024-01-01 12:34:56.999999999",
        "2024-01-01 12:34:56.1234567891",
        "2024-01-01 12:34:56,123",
        "2024-01-01 12:34:56.12a",
        "2024-01-01 12:34:56.1a3",
        "2024-01-01 12:34:56.a",
        "2024-01-01 12:34:56.123 ",
        "12:34:56",
        "",
    };
    // The values cover a negative limit, none at all, cuts inside the fractions of the list, and
    // both sides of the nine digits a fraction can have.
    const SQLSMALLINT precisions[] = {-1, 0, 1, 2, 3, 6, 8, 9, 10, 38};
    // Counts the runs the quick reader accepts. The 45 texts at ten precisions make 450 runs, and
    // the minimum of 150 checked at the end equals fifteen texts accepted at each precision.
    // Without it, a reader that declined everything would pass.
    int quick = 0;
    for (const char* text : texts) {
        for (const SQLSMALLINT precision : precisions) {
            const std::string where = std::string("\"") + text + "\" precision " + std::to_string(precision);
            ConversionContext general;
            general.precision = precision;
            tagTIMESTAMP_STRUCT expected{};
            // The general reading sets the standard. It reports a dropped fraction only through
            // the context's flag, so the lambda turns the flag into a return code, and Observe
            // then picks up the warning or the thrown error.
            const Outcome want = Observe(general, [&] {
                RetrieveTimestampData(text, expected, general);
                return general.has_warning ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
            });
            // A fresh context, so that a warning from the general reading can't be mistaken for
            // one from the quick reader.
            ConversionContext context;
            context.precision = precision;
            tagTIMESTAMP_STRUCT got{};
            // Declining is allowed for valid texts too, such as a bare time, so this branch
            // doesn't look at the general result. It only checks that declining left no trace.
            if (!ReadServiceTimestamp(text, got, context)) {
                // Nothing is written: the fields and the context stay as they were.
                tagTIMESTAMP_STRUCT marked;
                // The declined text is read again into a marked record, because zeros written into
                // the zeroed record above would go unnoticed.
                std::memset(&marked, 0x5A, sizeof marked);
                tagTIMESTAMP_STRUCT copy = marked;
                ConversionContext untouched;
                untouched.precision = precision;
                EXPECT_FALSE(ReadServiceTimestamp(text, copy, untouched)) << where;
                EXPECT_EQ(std::memcmp(&copy, &marked, sizeof marked), 0) << where;
                EXPECT_FALSE(untouched.has_warning) << where;
                continue;
            }
            ++quick;
            const Outcome outcome =
                Observe(context, [&] { return context.has_warning ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS; });
            // This also catches a text that the quick reader accepts and the general reading
            // refuses, since the expected outcome then carries an error.
            EXPECT_EQ(outcome, want) << where;
            EXPECT_TRUE(SameTimestamp(got, expected)) << where;
        }
    }
    // The table reaches the quick reader for most of its forms.
    EXPECT_GE(quick, 150);
}

// The text forms of dates, times and timestamps with every field at and
// past the edges of its usual width: each field as GetFormatedNumber writes
// it, the fraction of a timestamp with all its digits (nine at least,
// trailing zeros dropped down to three).
TEST(ConversionDateTime, TextFormsAtTheEdgesOfEveryField) {
    // An independent version of the rule to compare with. 1000 is padded to 000001000 and cut to
    // 000001, while 120000000 stops at 120 because three digits remain. Values of ten digits get
    // no padding, so 1200000000 also ends as 120.
    const auto fraction = [](SQLUINTEGER value) {
        std::string digits = std::to_string(value);
        if (digits.size() < 9) digits.insert(0, 9 - digits.size(), '0');
        while (digits.size() > 3 && digits.back() == '0') digits.pop_back();
        return digits;
    };
    // Years outside four digits are included because the expected text keeps the last four digits
    // of a large number and writes zeros for a negative one.
    const SQLSMALLINT years[] = {0, 1, 9, 10, 999, 1000, 2024, 9999, 10000, 32767, -1, -32768};
    const SQLUSMALLINT small[] = {0, 1, 9, 10, 59, 99, 100, 101, 999, 65535};
    const SQLUINTEGER fractions[] = {0,         1,         10,        100,        1000,       120000000,
                                     100000000, 123456789, 999999999, 1000000000, 1200000000, 4294967295u};
    for (const SQLSMALLINT year : years) {
        for (const SQLUSMALLINT field : small) {
            // The day is taken from the other end of the same list, so month and day differ in
            // width: month 1 goes with day 999, month 9 with day 0. The index stays between 0 and
            // 9 only as long as the list has ten entries.
            const tagDATE_STRUCT date{year, field, static_cast<SQLUSMALLINT>(small[9 - (field % 10)])};
            // The string is reused for the date and the timestamps that follow, so a conversion
            // that appended to it rather than replacing it would fail.
            std::string text;
            ConversionContext context;
            transform_data<std::string, tagDATE_STRUCT>::convert(date, text, context);
            EXPECT_EQ(text, GetFormatedNumber(4, year) + "-" + GetFormatedNumber(2, date.month) + "-" +
                                GetFormatedNumber(2, date.day))
                << year << " " << field;
            for (const SQLUINTEGER part : fractions) {
                // The hour takes the extreme values directly. The remainder by 61 gives the minute
                // a different value for the larger ones, for example 38 for 99, so swapped fields
                // would show.
                const tagTIMESTAMP_STRUCT timestamp{year, 1, 2, field, static_cast<SQLUSMALLINT>(field % 61), 7, part};
                transform_data<std::string, tagTIMESTAMP_STRUCT>::convert(timestamp, text, context);
                std::string expected = GetFormatedNumber(4, year) + "-01-02 " + GetFormatedNumber(2, field) + ":" +
                                       GetFormatedNumber(2, field % 61) + ":07";
                // A timestamp with a zero fraction ends after the seconds, with no point. The text
                // of a time cell, checked further down, writes ".000" instead.
                if (part != 0) expected += "." + fraction(part);
                EXPECT_EQ(text, expected) << year << " " << field << " " << part;
                EXPECT_EQ(GetFullFraction(part), fraction(part)) << part;
            }
        }
    }
    for (const SQLUSMALLINT field : small) {
        TimeType time;
        time.hour = field;
        time.minute = static_cast<SQLUSMALLINT>(field % 7);
        // Only the last two digits of a field are written, so 65535 seconds must appear as 35. The
        // fraction is left at its default and comes out as ".000".
        time.second = 65535;
        std::string text;
        ConversionContext context;
        transform_data<std::string, TimeType>::convert(time, text, context);
        EXPECT_EQ(text, GetFormatedNumber(2, field) + ":" + GetFormatedNumber(2, field % 7) + ":35.000") << field;
    }
}

TEST(ConversionDateTime, DateAndTimeTargets) {
    Outcome o;
    // The time of day is midnight, so the half second alone is what causes the warning.
    auto date = ConvertTo<tagDATE_STRUCT>(TextCell("2024-01-15 00:00:00.5"), SQL_C_TYPE_DATE, &o);
    EXPECT_EQ(o, kFractionWarning);
    EXPECT_EQ(date.day, 15);
    // A time without a date can't fill a date record. Today's date is supplied only when the
    // target is a timestamp.
    ConvertTo<tagDATE_STRUCT>(TextCell("12:34:56"), SQL_C_DATE, &o);
    EXPECT_EQ(o, kInvalidError);
    auto time = ConvertTo<tagTIME_STRUCT>(TextCell("2024-01-15 12:34:56.5"), SQL_C_TYPE_TIME, &o);
    EXPECT_EQ(o, kFractionWarning);
    EXPECT_EQ(time.second, 56);
    // The reverse is refused as well: a date alone isn't read as midnight for a time target.
    ConvertTo<tagTIME_STRUCT>(TextCell("2024-01-15"), SQL_C_TIME, &o);
    EXPECT_EQ(o, kInvalidError);

    // Between the date/time kinds.
    time = ConvertTo<tagTIME_STRUCT>(Cell(tagTIMESTAMP_STRUCT{2024, 1, 2, 3, 4, 5, 0}), SQL_C_TIME, &o);
    EXPECT_EQ(o, kOk);
    EXPECT_EQ(time.hour, 3);
    // One billionth of a second is enough for the warning, as the time record has no field to hold
    // it.
    ConvertTo<tagTIME_STRUCT>(Cell(tagTIMESTAMP_STRUCT{2024, 1, 2, 3, 4, 5, 1}), SQL_C_TIME, &o);
    EXPECT_EQ(o, kFractionWarning);
    // Dropping a non-zero fraction is reported for a date target too; the next case, with a zero
    // fraction, shows the same conversion without a warning.
    ConvertTo<tagDATE_STRUCT>(Cell(tagTIMESTAMP_STRUCT{2024, 1, 2, 0, 0, 0, 1}), SQL_C_DATE, &o);
    EXPECT_EQ(o, kFractionWarning);
    ConvertTo<tagDATE_STRUCT>(Cell(tagTIMESTAMP_STRUCT{2024, 1, 2, 0, 0, 0, 0}), SQL_C_DATE, &o);
    EXPECT_EQ(o, kOk);
    // A date cell becomes midnight of that day, with no part taken from the current time.
    auto ts = ConvertTo<tagTIMESTAMP_STRUCT>(Cell(tagDATE_STRUCT{2024, 1, 2}), SQL_C_TIMESTAMP, &o);
    EXPECT_TRUE(SameTimestamp(ts, {2024, 1, 2, 0, 0, 0, 0}));
    ts = ConvertTo<tagTIMESTAMP_STRUCT>(Cell(TimeType{7, 8, 9, 0}), SQL_C_TIMESTAMP, &o);
    const tagDATE_STRUCT today = Today();
    EXPECT_TRUE(SameTimestamp(ts, {today.year, today.month, today.day, 7, 8, 9, 0}));
    // This pair has no conversion at all, hence 07006 and not the 22018 that a date text gives for
    // the same target.
    ConvertTo<tagTIME_STRUCT>(Cell(tagDATE_STRUCT{2024, 1, 2}), SQL_C_TIME, &o);
    EXPECT_EQ(o, Error("07006", kUnsupported));

    // Byte images.
    ConvertTo<tagDATE_STRUCT>(Cell(BinaryType{std::string(7, '\0')}), SQL_C_DATE, &o);
    // A binary cell is taken as the record's own bytes, so its length must match exactly: seven
    // bytes don't fit the six of a date, and none are cut off.
    EXPECT_EQ(o, Error("22003", kSize));
    const tagDATE_STRUCT image{1999, 12, 31};
    // Six bytes are three 16-bit fields in the machine's own order, which is why the image is
    // copied from a real record and not spelled out.
    date = ConvertTo<tagDATE_STRUCT>(Cell(BinaryType{std::string(reinterpret_cast<const char*>(&image), 6)}),
                                     SQL_C_DATE, &o);
    EXPECT_EQ(o, kOk);
    EXPECT_EQ(date.year, 1999);
}

// A TIME cell keeps the fraction of the service's text, as a timestamp does: its text writes the
// fraction as a timestamp's (nine digits, the trailing zeros beyond the third dropped; ".000" for
// none), SQL_C_TYPE_TIMESTAMP takes it beside today's date, and SQL_C_TYPE_TIME, which has no
// fraction, and the bytes of its record drop it with 01S07 when it is not zero.
TEST(ConversionDateTime, AServiceTimeKeepsItsFraction) {
    const struct {
        const char* text;
        const char* written;
        // In billionths of a second: ".000001" is 1000 and ".25" is 250000000.
        SQLUINTEGER fraction;
    } cases[] = {
        {"13:45:30.123", "13:45:30.123", 123000000},
        {"13:45:30", "13:45:30.000", 0},
        {"13:45:30.000", "13:45:30.000", 0},
        {"13:45:30.5", "13:45:30.500", 500000000},
        {"13:45:30.000001", "13:45:30.000001", 1000},
        {"13:45:30.123456789", "13:45:30.123456789", 123456789},
        {"2024-01-15 13:45:30.25", "13:45:30.250", 250000000},
    };
    const tagDATE_STRUCT today = Today();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The cell is loaded once through AssignData and once through AssignServiceText. Both must
        // leave the same value behind, so the same checks run on each.
        for (bool inPlace : {false, true}) {
            ColumnW cell;
            BuildDataColumn(cell, SQL_TYPE_TIME, false);
            std::string scratch;
            if (inPlace) {
                AssignServiceText(cell, c.text, scratch);
            } else {
                AssignData(cell, c.text, true);
            }
            // No note means the load itself lost nothing. The warnings expected below must
            // therefore come from the single conversion that drops the fraction, not from the
            // cell.
            ASSERT_EQ(cell.note, CellNote::kNone);
            EXPECT_EQ(cell.get<TimeType>().fraction, c.fraction);
            char narrow[32];
            SQLLEN indicator = 0;
            EXPECT_EQ(Convert(cell, SQL_C_CHAR, narrow, sizeof narrow, &indicator), kOk);
            EXPECT_EQ(std::string(narrow), c.written);
            // The length reported for text leaves out the terminating zero.
            EXPECT_EQ(indicator, static_cast<SQLLEN>(std::strlen(c.written)));
            wchar_t wide[32];
            EXPECT_EQ(Convert(cell, SQL_C_WCHAR, wide, sizeof wide, &indicator), kOk);
            EXPECT_EQ(std::wstring(wide), std::wstring(c.written, c.written + std::strlen(c.written)));
            Outcome o;
            const auto stamp = ConvertTo<tagTIMESTAMP_STRUCT>(cell, SQL_C_TYPE_TIMESTAMP, &o);
            EXPECT_EQ(o, kOk);
            // A timestamp has room for the fraction, so the same cell that warns for a time target
            // converts here without a warning.
            EXPECT_TRUE(SameTimestamp(stamp, {today.year, today.month, today.day, 13, 45, 30, c.fraction}));
            const auto time = ConvertTo<tagTIME_STRUCT>(cell, SQL_C_TYPE_TIME, &o);
            EXPECT_EQ(o, c.fraction != 0 ? kFractionWarning : kOk);
            // Packs the three fields into one number for a single comparison: 13 * 10000 + 45 *
            // 100 + 30 = 134530. The time itself is written even when the fraction is dropped.
            EXPECT_EQ(time.hour * 10000 + time.minute * 100 + time.second, 134530);
            unsigned char bytes[8];
            // The buffer is two bytes longer than the record and filled with a marker, so a write
            // past the sixth byte would be seen.
            std::memset(bytes, 0xEE, sizeof bytes);
            EXPECT_EQ(Convert(cell, SQL_C_BINARY, bytes, sizeof bytes, &indicator),
                      c.fraction != 0 ? kFractionWarning : kOk);
            EXPECT_EQ(indicator, 6);
            EXPECT_EQ(bytes[6], 0xEE);
        }
    }
}

// GetFormatedNumber pads with zeros to the width but also cuts to it, keeping the last digits: 123
// at width 2 becomes 23. A negative number becomes zeros without a sign.
TEST(ConversionDateTime, Formatting) {
    EXPECT_EQ(GetFormatedNumber(2, 5), "05");
    EXPECT_EQ(GetFormatedNumber(2, 123), "23");
    EXPECT_EQ(GetFormatedNumber(4, 12345), "2345");
    EXPECT_EQ(GetFormatedNumber(4, -3), "0000");
    // Both fraction results equal the count of milliseconds in at least three digits: 5000000
    // billionths are 5, written 005, and 1500000000 are 1500.
    EXPECT_EQ(GetFormattedFraction(5000000), "005");
    EXPECT_EQ(GetFormattedFraction(1500000000), "1500");
}

TEST(ConversionGuid, TextAndBytes) {
    const char* text = "01234567-89AB-CDEF-0123-456789ABCDEF";
    // The first three groups are integers stored lowest byte first, so 01234567 begins with 0x67.
    // The last two groups are plain bytes and keep the order of the text. The test thus expects a
    // little-endian machine.
    const unsigned char bytes[16] = {0x67, 0x45, 0x23, 0x01, 0xAB, 0x89, 0xEF, 0xCD,
                                     0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    // Letter case and surrounding spaces don't change the value.
    for (const std::string& form :
         {std::string(text), std::string("01234567-89ab-cdef-0123-456789abcdef"), "  " + std::string(text) + "  "}) {
        Outcome o;
        const auto guid = ConvertTo<tagSQLGUID>(TextCell(form), SQL_C_GUID, &o);
        EXPECT_EQ(o, kOk) << form;
        EXPECT_EQ(std::memcmp(&guid, bytes, 16), 0) << form;
        char back[40];
        SQLLEN indicator = 0;
        EXPECT_EQ(Convert(Cell(guid), SQL_C_CHAR, back, sizeof back, &indicator), kOk);
        // The text written back is in capitals without spaces, whichever form was read.
        EXPECT_STREQ(back, text);
        EXPECT_EQ(indicator, 36);
    }
    // A GUID must have its dashes and nothing but hexadecimal digits between them. The leading
    // plus sign is listed because common number parsers would accept it. Empty and blank texts are
    // errors, not a zero GUID, and the state is 22003, unlike the 22018 of bad date texts.
    for (const std::string& bad :
         {"\t" + std::string(text), "{" + std::string(text) + "}", std::string("0123456789ABCDEF0123456789ABCDEF"),
          std::string(), std::string("    "), std::string("0123456x-89AB-CDEF-0123-456789ABCDEF"),
          std::string("+1234567-89AB-CDEF-0123-456789ABCDEF")}) {
        Outcome o;
        ConvertTo<tagSQLGUID>(TextCell(bad), SQL_C_GUID, &o);
        EXPECT_EQ(o, Error("22003", kRange)) << bad;
    }
    SQLLEN indicator = 0;
    tagSQLGUID guid{};
    EXPECT_EQ(Convert(Cell(BinaryType{std::string(15, 'a')}), SQL_C_GUID, &guid, 16, &indicator),
              Error("22003", kSize));
    // The target size is already in the indicator when the length check fails, as with other
    // fixed-size targets.
    EXPECT_EQ(indicator, 16);
    const tagSQLGUID value{0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
    // A GUID's text is never cut: 22003, nothing written.
    char narrow[36] = "unchanged";
    // The marker shows that a refused text target leaves the indicator alone, unlike the refused
    // 16-byte target above.
    indicator = -9;
    EXPECT_EQ(Convert(Cell(value), SQL_C_CHAR, narrow, 36, &indicator), Error("22003", kRange));
    EXPECT_STREQ(narrow, "unchanged");
    EXPECT_EQ(indicator, -9);
    wchar_t wide[37];
    EXPECT_EQ(Convert(Cell(value), SQL_C_WCHAR, wide, sizeof wide, &indicator), kOk);
    // 36 characters of 4 bytes each, as the length is in bytes and leaves out the terminator.
    EXPECT_EQ(indicator, 144);
    Outcome o;
    ConvertTo<tagSQLGUID>(Cell<int>(1), SQL_C_GUID, &o);
    EXPECT_EQ(o, Error("07006", kUnsupported));
}

// Intervals --------------------------------------------------------------

struct IntervalCase {
    ColumnW cell;
    SQLSMALLINT c_type;
    // Digits kept of the seconds' fraction, which is stored as a count of that unit: 1.25 seconds
    // gives 250000 at 6, 25 at 2, and 0 with a warning at 0.
    int fraction_precision;
    // The most digits a number may have in its single field. 123 is out of range at 2, and at 0
    // even the value 0 is refused because it needs one digit.
    int precision;
    // expected: type, sign, then the five day-second fields (year and month
    // lie over day and hour)
    std::vector<unsigned> fields;
    Outcome outcome;
};

// Text is converted through its total. "1 02:03:04.5" in seconds is 86400 + 7200 + 180 + 4 =
// 93784, and in minutes 1440 + 120 + 3 = 1563. What a coarser field can't hold is dropped with
// 01S07, but only when it isn't zero: "2-0" becomes 2 years without a warning.
TEST(ConversionInterval, ConversionsIntoIntervals) {
    // The limits sit right at 4294967295, the largest 32-bit value. 178956970 days are 4294967280
    // hours and pass, while one more day would need 4294967304. 357913941 years and 3 months are
    // exactly 4294967295 months, and a fourth month is too many. Overflow is 22015 for
    // day-to-second texts but 22003 for year-to-month texts and numbers.
    const std::vector<IntervalCase> cases = {
        {TextCell("2-3"), SQL_C_INTERVAL_YEAR_TO_MONTH, 6, 38, {7, 0, 2, 3, 0, 0, 0}, kOk},
        {TextCell("2-3"), SQL_C_INTERVAL_MONTH, 6, 38, {2, 0, 0, 27, 0, 0, 0}, kOk},
        {TextCell("2-3"), SQL_C_INTERVAL_YEAR, 6, 38, {1, 0, 2, 0, 0, 0, 0}, Warning("01S07", kFraction)},
        {TextCell("2-0"), SQL_C_INTERVAL_YEAR, 6, 38, {1, 0, 2, 0, 0, 0, 0}, kOk},
        {TextCell("-2-3"), SQL_C_INTERVAL_YEAR_TO_MONTH, 6, 38, {7, 1, 2, 3, 0, 0, 0}, kOk},
        {TextCell("-0-5"), SQL_C_INTERVAL_YEAR_TO_MONTH, 6, 38, {7, 1, 0, 5, 0, 0, 0}, kOk},
        {TextCell("2-3"), SQL_C_INTERVAL_DAY, 6, 38, {}, Error("HY000", "Conversion is not supported!")},
        {TextCell("1 02:03:04.5"), SQL_C_INTERVAL_DAY_TO_SECOND, 6, 38, {10, 0, 1, 2, 3, 4, 500000}, kOk},
        {TextCell("1 02:03:04.5"), SQL_C_INTERVAL_HOUR, 6, 38, {4, 0, 0, 26, 0, 0, 0}, Warning("01S07", kFraction)},
        {TextCell("1 02:03:04.5"), SQL_C_INTERVAL_SECOND, 3, 38, {6, 0, 0, 0, 0, 93784, 500}, kOk},
        {TextCell("1 02:03:04.1234567"),
         SQL_C_INTERVAL_DAY_TO_SECOND,
         6,
         38,
         {10, 0, 1, 2, 3, 4, 123456},
         Warning("01S07", kFraction)},
        {TextCell("1 02:03:04.1234560"), SQL_C_INTERVAL_DAY_TO_SECOND, 6, 38, {10, 0, 1, 2, 3, 4, 123456}, kOk},
        // A day-to-second text without a fraction.
        {TextCell("1 02:03:04"), SQL_C_INTERVAL_DAY_TO_SECOND, 6, 38, {10, 0, 1, 2, 3, 4, 0}, kOk},
        {TextCell("1 02:03:04"), SQL_C_INTERVAL_DAY, 6, 38, {3, 0, 1, 0, 0, 0, 0}, Warning("01S07", kFraction)},
        {TextCell("1 02:03:04x"), SQL_C_INTERVAL_DAY_TO_SECOND, 6, 38, {}, Error("22018", kInvalid)},
        {TextCell("1 02:03:04.5x"),
         SQL_C_INTERVAL_DAY_TO_SECOND,
         6,
         38,
         {},
         Error("01000", "Failed to parse numeric string.")},
        {TextCell("abc"), SQL_C_INTERVAL_DAY, 6, 38, {}, Error("22018", kInvalid)},
        {TextCell("  "), SQL_C_INTERVAL_DAY, 6, 38, {}, Error("22018", kInvalid)},
        {TextCell("5"), SQL_C_INTERVAL_MINUTE, 6, 38, {5, 0, 0, 0, 5, 0, 0}, kOk},
        // Totals that do not fit in 32 bits are refused instead of wrapping.
        {TextCell("50000 00:00:00"), SQL_C_INTERVAL_SECOND, 6, 38, {}, Error("22015", "Interval field overflow")},
        {TextCell("178956971 00:00:00"), SQL_C_INTERVAL_HOUR, 6, 38, {}, Error("22015", "Interval field overflow")},
        {TextCell("178956970 00:00:00"), SQL_C_INTERVAL_HOUR, 6, 38, {4, 0, 0, 4294967280u, 0, 0, 0}, kOk},
        {TextCell("429496729-6"), SQL_C_INTERVAL_MONTH, 6, 38, {}, Error("22003", kRange)},
        // The last year-to-month totals that fit in 32 bits as months, and the first that does not.
        {TextCell("357913941-3"), SQL_C_INTERVAL_MONTH, 6, 38, {2, 0, 0, 4294967295u, 0, 0, 0}, kOk},
        {TextCell("357913941-4"), SQL_C_INTERVAL_MONTH, 6, 38, {}, Error("22003", kRange)},
        {TextCell("0-4294967295"), SQL_C_INTERVAL_MONTH, 6, 38, {2, 0, 0, 4294967295u, 0, 0, 0}, kOk},
        // A fraction alone is enough to make a coarser field drop data.
        {TextCell("1 00:00:00.5"), SQL_C_INTERVAL_DAY, 6, 38, {3, 0, 1, 0, 0, 0, 0}, Warning("01S07", kFraction)},
        {TextCell("1 02:00:00.5"), SQL_C_INTERVAL_HOUR, 6, 38, {4, 0, 0, 26, 0, 0, 0}, Warning("01S07", kFraction)},
        {TextCell("1 02:03:00.5"), SQL_C_INTERVAL_MINUTE, 6, 38, {5, 0, 0, 0, 1563, 0, 0}, Warning("01S07", kFraction)},
        {TextCell("1 02:03:00"), SQL_C_INTERVAL_MINUTE, 6, 38, {5, 0, 0, 0, 1563, 0, 0}, kOk},
        // A negative fraction precision keeps whole seconds only; a dropped
        // fraction is reported like any other dropped fraction.
        {TextCell("1 02:03:04.5"),
         SQL_C_INTERVAL_SECOND,
         -1,
         38,
         {6, 0, 0, 0, 0, 93784, 0},
         Warning("01S07", kFraction)},
        {TextCell("1 02:03:04"), SQL_C_INTERVAL_SECOND, -1, 38, {6, 0, 0, 0, 0, 93784, 0}, kOk},
        // Text after the seconds is no day-to-second form, and is not read as
        // the day alone either: hours, minutes and seconds would be lost unseen.
        {TextCell("1 02:03:04x"), SQL_C_INTERVAL_DAY, 6, 38, {}, Error("22018", kInvalid)},
        // Numbers into single fields.
        {Cell<int>(-7), SQL_C_INTERVAL_HOUR, 6, 38, {4, 1, 0, 7, 0, 0, 0}, kOk},
        {Cell<int>(123), SQL_C_INTERVAL_DAY, 6, 2, {}, Error("22003", kRange)},
        {Cell<int>(0), SQL_C_INTERVAL_DAY, 6, 0, {}, Error("22003", kRange)},
        {Cell<long>(4294967296L), SQL_C_INTERVAL_DAY, 6, 38, {}, Error("22003", kRange)},
        {Cell<long>(4294967295L), SQL_C_INTERVAL_DAY, 6, 38, {3, 0, 4294967295u, 0, 0, 0, 0}, kOk},
        {Cell<unsigned long>(5), SQL_C_INTERVAL_YEAR, 6, 38, {1, 0, 5, 0, 0, 0, 0}, kOk},
        {Cell<double>(1.25), SQL_C_INTERVAL_SECOND, 6, 38, {6, 0, 0, 0, 0, 1, 250000}, kOk},
        {Cell<double>(1.25), SQL_C_INTERVAL_SECOND, 2, 38, {6, 0, 0, 0, 0, 1, 25}, kOk},
        {Cell<double>(1.25), SQL_C_INTERVAL_SECOND, 0, 38, {6, 0, 0, 0, 0, 1, 0}, Warning("01S07", kFraction)},
        {Cell<double>(1.25), SQL_C_INTERVAL_DAY, 6, 38, {3, 0, 1, 0, 0, 0, 0}, Warning("01S07", kFraction)},
        {Cell<double>(NAN), SQL_C_INTERVAL_DAY, 6, 38, {}, Error("22003", kRange)},
        {Cell(NumericType{"-2.5"}), SQL_C_INTERVAL_MINUTE, 6, 38, {5, 1, 0, 0, 2, 0, 0}, Warning("01S07", kFraction)},
        {Cell(BooleanType{1}), SQL_C_INTERVAL_YEAR, 6, 38, {1, 0, 1, 0, 0, 0, 0}, kOk},
        {Cell<int>(1),
         SQL_C_INTERVAL_YEAR_TO_MONTH,
         6,
         38,
         {},
         Error("HY000", "Conversion to interval type not supported.")},
        {Cell(BinaryType{std::string(27, '\0')}), SQL_C_INTERVAL_DAY, 6, 38, {}, Error("22003", kSize)},
        {Cell(tagDATE_STRUCT{2024, 1, 1}), SQL_C_INTERVAL_DAY, 6, 38, {}, Error("07006", kUnsupported)},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const IntervalCase& c = cases[i];
        ConversionContext context;
        // Both limits go into the context before the conversion, which reads them from there.
        context.fraction_precision = static_cast<SQLSMALLINT>(c.fraction_precision);
        context.precision = static_cast<SQLSMALLINT>(c.precision);
        Outcome o;
        const auto value = ConvertTo<tagSQL_INTERVAL_STRUCT>(c.cell, c.c_type, &o, &context);
        EXPECT_EQ(o, c.outcome) << "case " << i;
        // After an error there are no fields to compare, as those cases list none.
        if (o.rc < 0) continue;
        // Year and month are read through this view as well. For "2-3" the year 2 appears as day
        // and the month 3 as hour, and the fields past them must be zero.
        const auto& ds = value.intval.day_second;
        const std::vector<unsigned> fields = {static_cast<unsigned>(value.interval_type),
                                              static_cast<unsigned>(value.interval_sign),
                                              ds.day,
                                              ds.hour,
                                              ds.minute,
                                              ds.second,
                                              ds.fraction};
        EXPECT_EQ(fields, c.fields) << "case " << i;
    }
}

TEST(ConversionInterval, SharedHelpers) {
    // 100 and 114 lie just outside the accepted codes 101 to 113, so both ends of the range are
    // checked from each side.
    EXPECT_THROW(GetIntervalSubType(100), std::runtime_error);
    EXPECT_THROW(GetIntervalSubType(114), std::runtime_error);
    EXPECT_EQ(GetIntervalSubType(101), SQL_IS_YEAR);
    EXPECT_EQ(GetIntervalSubType(113), SQL_IS_MINUTE_TO_SECOND);
    // This helper reports a number outside 1 to 13 by returning -1, where GetIntervalSubType
    // throws, so its callers have to check the result.
    EXPECT_EQ(ConvertIntervalToCType(0), -1);
    EXPECT_EQ(ConvertIntervalToCType(14), -1);
    // The C type is the interval's number plus 100, the reverse of the step that turns 101 into
    // SQL_IS_YEAR.
    EXPECT_EQ(ConvertIntervalToCType(10), 110);
    ConversionContext context;
    // The width of the fraction in the pattern follows the context: six digits by default, then
    // three once the precision is changed.
    EXPECT_EQ(GetDayToSecondStringPattern(context), "%d %02d:%02d:%02d.%06d");
    context.fraction_precision = 3;
    EXPECT_EQ(GetDayToSecondStringPattern(context), "%d %02d:%02d:%02d.%03d");
    // This block checks only the wording, with the refused code at its end. It would pass if
    // nothing were thrown, so the EXPECT_THROW for 114 above has to stay.
    try {
        GetIntervalSubType(114);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Not an interval type:114");
    }
}

}  // namespace
