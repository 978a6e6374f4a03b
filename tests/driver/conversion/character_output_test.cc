// Character and binary output: the fill routine, piecewise reads, the output
// cells and the text forms of every kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <locale.h>
#include <vector>

#include "conversion/converter.h"
#include "conversion_support.h"

namespace {

// A five-letter text needs six bytes in a narrow buffer: length 6 takes it whole, 5 leaves room
// for "hell" and 1 for the terminator alone. The indicator stays at 5 in each case, since it
// reports the whole text's length and not what was copied, so a caller can size a second buffer
// from it.
TEST(ConversionNarrowText, TruncationTerminatorAndLength) {
    struct Case {
        SQLLEN length;
        const char* expected;
        SQLLEN indicator;
        SQLRETURN rc;
        bool complete;
    };
    for (const Case& c : {Case{6, "hello", 5, 0, true}, Case{5, "hell", 5, 1, false}, Case{1, "", 5, 1, false}}) {
        char buffer[16];
        std::memset(buffer, 'z', sizeof buffer);
        SQLLEN indicator = 0;
        // A fresh context for each case: the read position and the completion flag live in it, so
        // one shared between cases would carry the first case's state into the second.
        ConversionContext context;
        const Outcome o = Convert(TextCell("hello"), SQL_C_CHAR, buffer, c.length, &indicator, &context);
        EXPECT_EQ(o.rc, c.rc) << c.length;
        // The return code alone does not show which warning was raised, so a truncated case is
        // also compared with the full outcome, SQLSTATE and message included.
        if (c.rc == 1) {
            EXPECT_EQ(o, Warning("01004", kTruncation));
        }
        EXPECT_STREQ(buffer, c.expected);
        EXPECT_EQ(indicator, c.indicator);
        EXPECT_EQ(context.data_complete, c.complete);
    }
}

// A whole text into a narrow buffer with room for it is written without
// the fill routine; every length of text (each size of copy), every buffer
// length around it and the buffers and indicators left out must give what
// the fill routine gives, from a text cell, from a text without a cell and
// from a decimal cell (a text of digits with a point in its middle); a
// decimal that does not fit is cut only after its point (01004), else it is
// out of range with nothing written.
TEST(ConversionNarrowText, WholeTextsOfEveryLengthAsTheFillRoutineWritesThem) {
    for (size_t size = 0; size <= 70; ++size) {
        std::string text;
        std::string decimal;
        for (size_t i = 0; i < size; ++i) {
            // Since 7 and 90 share no factor, the characters repeat only after 90 positions; up to
            // size 70 they all differ, so a block copied to the wrong place or copied twice
            // changes the comparison. They stay within '!' to 'z', one byte each.
            text.push_back(static_cast<char>('!' + (i * 7) % 90));
            // Size 5 gives "12.45", with the point at index 2, and size 2 gives "1.". Sizes 0 and
            // 1 have no point, so their decimals can never be cut, only written whole or refused.
            decimal.push_back(i == size / 2 && size >= 2 ? '.' : static_cast<char>('1' + i % 9));
        }
        // The lengths sit around the edge where the terminator decides: size is one byte short,
        // size + 1 fits exactly and size + 2 leaves a spare byte. For the smallest sizes some
        // entries coincide, which only repeats a check. The largest, 100, stays inside the
        // 128-byte buffers below.
        const SQLLEN lengths[] = {
            0, 1, static_cast<SQLLEN>(size), static_cast<SQLLEN>(size) + 1, static_cast<SQLLEN>(size) + 2, 100};
        for (const SQLLEN length : lengths) {
            for (const bool withBuffer : {true, false}) {
                for (const bool withIndicator : {true, false}) {
                    for (const bool piecewise : {false, true}) {
                        const std::string where = std::to_string(size) + " into " + std::to_string(length) +
                                                  (withBuffer ? "" : " without buffer") +
                                                  (withIndicator ? "" : " without indicator") +
                                                  (piecewise ? " piecewise" : "");
                        // Runs one conversion against a reference: the fill routine writes the
                        // same form into its own buffer first, then the conversion under test runs
                        // with the same length, buffer and indicator choices, and the two results
                        // are compared. The road argument only names the source in failure
                        // messages.
                        const auto check = [&](const char* road, const std::string& form,
                                               const std::function<SQLRETURN(ConversionContext&)>& run,
                                               bool isDecimal) {
                            // Both buffers start as the same '#' pattern and are compared over
                            // their full 128 bytes, so a byte written past the terminator or past
                            // the given length shows up as a difference.
                            char want[128];
                            std::memset(want, '#', sizeof want);
                            SQLLEN wantIndicator = -9;
                            std::uint64_t wantOffset = 0;
                            // Passing the address of an offset is what makes the fill routine work
                            // piecewise; a null pointer asks for a single read. This mirrors
                            // long_data in the context used below.
                            const SQLRETURN fill = FillUserStringBuffer<char, SQLLEN, SQLLEN>(
                                form, withBuffer ? want : nullptr, length, withIndicator ? &wantIndicator : nullptr,
                                FillScheme::Bytes, piecewise ? &wantOffset : nullptr);
                            // A decimal is cut only where its point fits before the terminator.
                            const std::size_t point = form.find('.');
                            // The point's index equals the number of characters before it, and
                            // these need one more byte for the terminator, hence the comparison
                            // with >=. For "12.45" the index is 2: length 5 gives "12.4" with a
                            // warning, while length 1 is out of range because 2 >= 1.
                            const bool outOfRange =
                                isDecimal && fill != SQL_SUCCESS &&
                                (point == std::string::npos || static_cast<SQLLEN>(point) >= length);
                            // The fill routine knows nothing of the decimal rule and has already
                            // cut the text into the reference, so the reference is put back to its
                            // untouched state before the comparison.
                            if (outOfRange) {
                                std::memset(want, '#', sizeof want);
                                wantIndicator = -9;
                            }
                            char got[128];
                            std::memset(got, '#', sizeof got);
                            SQLLEN indicator = -9;
                            // The context is filled by hand here because the conversion functions
                            // are called directly, without the Convert helper that takes these
                            // values as arguments.
                            ConversionContext context;
                            context.target_type = SQL_C_CHAR;
                            context.buffer = withBuffer ? got : nullptr;
                            context.buffer_length = length;
                            context.indicator = withIndicator ? &indicator : nullptr;
                            context.long_data = piecewise;
                            const Outcome o = Observe(context, [&] { return run(context); });
                            EXPECT_EQ(std::memcmp(got, want, sizeof got), 0) << road << " " << where;
                            EXPECT_EQ(indicator, wantIndicator) << road << " " << where;
                            if (fill == SQL_SUCCESS) {
                                EXPECT_EQ(o, kOk) << road << " " << where;
                            } else if (outOfRange) {
                                EXPECT_EQ(o, Error("22003", kRange)) << road << " " << where;
                            } else {
                                EXPECT_EQ(o, Warning("01004", kTruncation)) << road << " " << where;
                            }
                            // The completion flag and the read position are compared for texts
                            // only; a decimal is checked by its bytes, indicator and outcome.
                            if (!isDecimal) {
                                EXPECT_EQ(context.data_complete, fill == SQL_SUCCESS) << road << " " << where;
                                EXPECT_EQ(context.offset, wantOffset) << road << " " << where;
                            }
                        };
                        check(
                            "text cell", text,
                            [&](ConversionContext& c) { return TransformDataToUserBuffer(TextCell(text), c); }, false);
                        check(
                            "text", text, [&](ConversionContext& c) { return TextToUserBuffer(text, c); }, false);
                        // A decimal is never read piece by piece.
                        if (!piecewise) {
                            check(
                                "decimal cell", decimal,
                                [&](ConversionContext& c) {
                                    return TransformDataToUserBuffer(Cell(NumericType{decimal}), c);
                                },
                                true);
                        }
                    }
                }
            }
        }
    }
}

// Reuses one context over several calls, as an application does when it fetches a long column in
// parts. A 4-byte buffer yields three characters and a terminator each time, so ten characters
// take four calls: 3 + 3 + 3 + 1.
TEST(ConversionNarrowText, PiecewiseReadAdvancesTheOffset) {
    const ColumnW cell = TextCell("0123456789");
    ConversionContext context;
    context.long_data = true;
    // Each piece is paired with the indicator it must report: SQL_NO_TOTAL while more text
    // remains, and the last piece's own length once the rest fits. A caller therefore cannot learn
    // the total from the first piece.
    const std::vector<std::pair<std::string, SQLLEN>> pieces = {
        {"012", SQL_NO_TOTAL}, {"345", SQL_NO_TOTAL}, {"678", SQL_NO_TOTAL}, {"9", 1}};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        char buffer[4];
        SQLLEN indicator = 0;
        const Outcome o = Convert(cell, SQL_C_CHAR, buffer, sizeof buffer, &indicator, &context);
        EXPECT_STREQ(buffer, pieces[i].first.c_str()) << i;
        EXPECT_EQ(indicator, pieces[i].second) << i;
        // A piece that leaves text behind returns 1, success with information; only the last
        // returns 0, which is the signal to stop reading.
        EXPECT_EQ(o.rc, i + 1 < pieces.size() ? 1 : 0) << i;
        EXPECT_EQ(context.data_complete, i + 1 == pieces.size());
    }
    EXPECT_EQ(context.offset, 10u);
}

// Three wide characters of buffer hold two characters and a terminator, so the five characters
// arrive in three calls as 2 + 2 + 1. The cuts fall between sequences of different byte lengths,
// so the reader must find its place in the UTF-8 source again from an offset counted in the
// output.
TEST(ConversionWideText, Utf8InUtf32OutPiecewise) {
    // "aé€😀b": 1-, 2-, 3- and 4-byte sequences.
    const ColumnW cell = TextCell(
        "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
        "b");
    const std::wstring whole = L"a\u00E9\u20AC\U0001F600b";
    ConversionContext context;
    context.long_data = true;
    std::wstring read;
    // The bound of ten calls keeps the test finite should the context never report completion;
    // three are expected.
    for (int call = 0; call < 10 && !context.data_complete; ++call) {
        wchar_t buffer[3];
        SQLLEN indicator = 0;
        Convert(cell, SQL_C_WCHAR, buffer, sizeof buffer, &indicator, &context);
        read += buffer;
        // Lengths are in bytes even for wide output, so the last piece, one character, reports 4.
        EXPECT_EQ(indicator, context.data_complete ? static_cast<SQLLEN>(std::wcslen(buffer) * 4) : SQL_NO_TOTAL);
    }
    EXPECT_TRUE(context.data_complete);
    EXPECT_EQ(read, whole);
    // The offset counts bytes of wide output, not of the UTF-8 source: five characters give 20,
    // although the source has 11 bytes.
    EXPECT_EQ(context.offset, whole.size() * 4);
}

TEST(ConversionWideText, WholeValueLengthsInBytes) {
    wchar_t buffer[10];
    SQLLEN indicator = 0;
    // A length of 40 bytes is ten wide characters, so nine characters and the terminator fit. The
    // indicator gives the whole value's size without the terminator, 12 * 4 = 48.
    EXPECT_EQ(Convert(TextCell("abcdefghijkl"), SQL_C_WCHAR, buffer, 40, &indicator), Warning("01004", kTruncation));
    EXPECT_EQ(std::wstring(buffer), L"abcdefghi");
    EXPECT_EQ(indicator, 48);
    // 1 to 3 bytes hold no character: nothing, not even a terminator, is written.
    buffer[0] = L'x';
    EXPECT_EQ(Convert(TextCell("ab"), SQL_C_WCHAR, buffer, 3, &indicator).rc, 1);
    EXPECT_EQ(buffer[0], L'x');
    // A byte that is not UTF-8 reads as U+FFFD: the value still arrives.
    EXPECT_EQ(Convert(TextCell("\xC3"), SQL_C_WCHAR, buffer, 40, &indicator).rc, SQL_SUCCESS);
    // The byte C3 opens a two-byte sequence that never comes to its second byte. It is replaced by
    // one character, so the read succeeds and reports 4 bytes.
    EXPECT_EQ(std::wstring(buffer), L"\uFFFD");
    EXPECT_EQ(indicator, 4);
}

// The engine writes wide cells without an intermediate wide string; it must
// give exactly what the shared fill routine gives, piece by piece.
TEST(ConversionWideText, SameResultsAsTheSharedFillRoutine) {
    // The texts mix runs of ASCII with multi-byte sequences before, after and between them, and
    // the last has ill-formed bytes both in its middle and at its end, where a three-byte sequence
    // stops after two.
    const std::vector<std::string> texts = {"",
                                            "a",
                                            "hello world",
                                            "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
                                            "b",
                                            "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
                                            std::string(37, 'x'),
                                            "12345678",
                                            "abcdefgh12345678",
                                            "abcdefghij\xC3\xA9",
                                            "\xC3\xA9"
                                            "abcdefghij",
                                            "abc\xFF\xFE"
                                            "defghij\xE2\x82"};
    for (const std::string& text : texts) {
        // The length grows by single bytes, so it also takes values that are no multiple of 4 and
        // the odd bytes must be ignored in the same way by both sides. At most 44 bytes, or 11
        // wide characters, are offered out of the 16 in each buffer.
        for (SQLLEN length = 0; length <= 44; ++length) {
            for (bool piecewise : {false, true}) {
                ConversionContext context;
                context.long_data = piecewise;
                // Plays the part of context.offset for the reference side. Both positions outlive
                // the call loop, so each call goes on where the one before it stopped.
                std::uint64_t expected_offset = 0;
                // Twelve calls do not finish every text: the 37-character one read at length 8
                // moves one character per call, so its first twelve pieces are compared.
                for (int call = 0; call < 12; ++call) {
                    wchar_t got[16], want[16];
                    std::wmemset(got, L'#', 16);
                    std::wmemset(want, L'#', 16);
                    SQLLEN got_indicator = -9, want_indicator = -9;
                    const Outcome o = Convert(TextCell(text), SQL_C_WCHAR, got, length, &got_indicator, &context);
                    const SQLRETURN want_rc = FillUserStringBuffer<wchar_t, long, long>(
                        text, want, length, &want_indicator, FillScheme::Bytes, piecewise ? &expected_offset : nullptr);
                    const std::string where =
                        text + " length " + std::to_string(length) + " call " + std::to_string(call);
                    // Fatal assertions are used because once the two sides disagree on a piece,
                    // their positions may differ and later calls would only repeat the failure.
                    ASSERT_EQ(o.rc, want_rc) << where;
                    ASSERT_EQ(got_indicator, want_indicator) << where;
                    ASSERT_EQ(std::wmemcmp(got, want, 16), 0) << where;
                    if (piecewise) {
                        ASSERT_EQ(context.offset, expected_offset) << where;
                    }
                    // Below 8 bytes there is no room for a character and a terminator together, so
                    // a piecewise read cannot advance and further calls would repeat the same
                    // result. A single read or a finished one also needs no further call.
                    if (!piecewise || want_rc == 0 || length < 8) break;
                }
            }
        }
    }
    // Each maximal ill-formed subpart of a cell is one U+FFFD.
    const struct {
        // In ED A0 80, which would encode a surrogate, A0 may not follow ED, so no two bytes form
        // a valid start and each becomes its own replacement. F4 90 80 80 lies above U+10FFFF and
        // gives four for the same reason, and C0 can never open a sequence.
        const char* bytes;
        const wchar_t* text;
    } invalid[] = {{"\xC3", L"\uFFFD"},
                   {"\xC0\xAF", L"\uFFFD\uFFFD"},
                   {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},
                   {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
                   {"a\xFF", L"a\uFFFD"}};
    for (const auto& c : invalid) {
        wchar_t buffer[8];
        SQLLEN indicator = 0;
        EXPECT_EQ(Convert(TextCell(c.bytes), SQL_C_WCHAR, buffer, sizeof buffer, &indicator).rc, SQL_SUCCESS)
            << c.bytes;
        EXPECT_EQ(std::wstring(buffer), c.text) << c.bytes;
        EXPECT_EQ(indicator, static_cast<SQLLEN>(std::wcslen(c.text) * sizeof(wchar_t))) << c.bytes;
    }
}

// An integer's whole digits that do not fit are out of range, nothing written: also without a buffer,
// where a character cell reports its length.
TEST(ConversionOutputCells, NumberTextWhoseDigitsDoNotFitIsOutOfRange) {
    char buffer[8] = "xxxxxxx";
    SQLLEN indicator = -9;
    EXPECT_EQ(Convert(Cell<int>(12345), SQL_C_CHAR, buffer, 5, &indicator), Error("22003", kRange));
    EXPECT_STREQ(buffer, "xxxxxxx");
    EXPECT_EQ(indicator, -9);
    EXPECT_EQ(Convert(Cell<int>(12345), SQL_C_CHAR, nullptr, 0, &indicator), Error("22003", kRange));
    EXPECT_EQ(indicator, -9);
    // A negative length is refused as an invalid argument, HY090, ahead of the question whether
    // the digits would fit.
    EXPECT_EQ(Convert(Cell<int>(12345), SQL_C_CHAR, buffer, -1, &indicator),
              Error("HY090", "Invalid string or buffer length"));
    wchar_t wide[4];
    // Four wide characters are exactly enough for the sign, two digits and the terminator; the
    // indicator counts 3 * 4 = 12 bytes.
    EXPECT_EQ(Convert(Cell<int>(-12), SQL_C_WCHAR, wide, sizeof wide, &indicator), kOk);
    EXPECT_EQ(std::wstring(wide), L"-12");
    EXPECT_EQ(indicator, 12);
}

// A cell of SQL type `type` as a result column holds it, loaded from the service's `text`.
ColumnW Loaded(SQLSMALLINT type, const char* text) {
    ColumnW cell;
    BuildDataColumn(cell, type, false);
    AssignData(cell, text, true);
    return cell;
}

// A cell's text into a character buffer of `characters` characters (its terminator's included), by
// ODBC's rule for the cell's SQL type: the whole text when it fits; a number's, an interval's, a
// time's or a timestamp's text cut after its point when its sign and whole digits fit before the
// terminator (01004, the text's first characters, the whole length); any other text of a number,
// date, time, GUID or bit 22003 with nothing written; character and binary data cut anywhere (01004).
struct ShortBufferCase {
    // Becomes part of the generated test's name, so it must be unique in the table and hold only
    // letters and digits, as GoogleTest requires.
    const char* name;
    SQLSMALLINT type;
    const char* serviceText;
    // Counts characters, not bytes; the test multiplies it by the character size. A value of 0
    // stands for a call with a null buffer.
    SQLLEN characters;
    const char* expected;  // what the buffer holds; nullptr: 22003, nothing written
    // Measured on the cell's own text, which can differ from the service's: the TIME value
    // 03:04:05 counts 12 and the binary value "0a 0b" counts 4. Rows that expect nullptr leave
    // before this value is used.
    SQLLEN length;         // the whole text's length in characters
};

// Rows mostly come in pairs on either side of a limit. For 123456.5, seven characters hold
// "123456" and its terminator, giving a warning, while six would lose a whole digit, giving 22003.
// A number with an exponent is refused even when it has a point: 1.5e-07 cut to "1.5e" or "1.5"
// would lose its magnitude.
const ShortBufferCase kShortBufferCases[] = {
    {"DoubleWhole", SQL_DOUBLE, "0.30000000000000004", 20, "0.30000000000000004", 19},
    {"DoubleOneDigitCut", SQL_DOUBLE, "0.30000000000000004", 19, "0.3000000000000000", 19},
    {"DoubleIn18", SQL_DOUBLE, "0.30000000000000004", 18, "0.300000000000000", 19},
    {"DoubleToItsPoint", SQL_DOUBLE, "0.30000000000000004", 3, "0.", 19},
    {"DoubleToItsWholeDigit", SQL_DOUBLE, "0.30000000000000004", 2, "0", 19},
    {"DoubleNoRoomForItsWholeDigit", SQL_DOUBLE, "0.30000000000000004", 1, nullptr, 19},
    {"DoubleNoBuffer", SQL_DOUBLE, "0.30000000000000004", 0, nullptr, 19},
    {"DoubleWholeDigitsIn4", SQL_DOUBLE, "123456.5", 4, nullptr, 8},
    {"DoubleWholeDigitsJustFit", SQL_DOUBLE, "123456.5", 7, "123456", 8},
    {"DoubleWholeDigitsOneTooMany", SQL_DOUBLE, "123456.5", 6, nullptr, 8},
    {"DoubleExponentIn4", SQL_DOUBLE, "1e+300", 4, nullptr, 6},
    {"DoubleExponentOneShort", SQL_DOUBLE, "1e+300", 6, nullptr, 6},
    {"DoubleExponentWhole", SQL_DOUBLE, "1e+300", 7, "1e+300", 6},
    {"DoubleExponentWithAPoint", SQL_DOUBLE, "1.5e-07", 5, nullptr, 7},
    {"DoubleSignAndWholeDigitFit", SQL_DOUBLE, "-0.25", 3, "-0", 5},
    {"DoubleSignTakesTheRoom", SQL_DOUBLE, "-0.25", 2, nullptr, 5},
    {"DoubleInfinity", SQL_DOUBLE, "Infinity", 3, nullptr, 3},
    {"RealCut", SQL_REAL, "3.1415927", 5, "3.14", 9},
    {"FloatCut", SQL_FLOAT, "0.33333334", 4, "0.3", 10},
    {"BigintWhole", SQL_BIGINT, "-9223372036854775808", 21, "-9223372036854775808", 20},
    {"BigintOneShort", SQL_BIGINT, "-9223372036854775808", 20, nullptr, 20},
    {"IntegerOneShort", SQL_INTEGER, "12345", 5, nullptr, 5},
    {"SmallintOneShort", SQL_SMALLINT, "-123", 4, nullptr, 4},
    {"TinyintOneShort", SQL_TINYINT, "100", 3, nullptr, 3},
    {"DecimalCutInItsFraction", SQL_DECIMAL, "-1234567890.125", 14, "-1234567890.1", 15},
    {"DecimalToItsWholeDigits", SQL_DECIMAL, "-1234567890.125", 12, "-1234567890", 15},
    {"DecimalWholeDigitsOneTooMany", SQL_DECIMAL, "-1234567890.125", 11, nullptr, 15},
    {"DecimalWithoutAFraction", SQL_DECIMAL, "12345", 5, nullptr, 5},
    {"NumericCut", SQL_NUMERIC, "0.125", 4, "0.1", 5},
    {"IntervalDayToSecondCutInItsFraction", SQL_INTERVAL_DAY_TO_SECOND, "1 02:03:04.500", 13, "1 02:03:04.5", 17},
    {"IntervalDayToSecondToItsSeconds", SQL_INTERVAL_DAY_TO_SECOND, "1 02:03:04.500", 11, "1 02:03:04", 17},
    {"IntervalDayToSecondSecondsCut", SQL_INTERVAL_DAY_TO_SECOND, "1 02:03:04.500", 10, nullptr, 17},
    {"IntervalYearToMonthOneShort", SQL_INTERVAL_YEAR_TO_MONTH, "-2-3", 4, nullptr, 4},
    {"TimestampWhole", SQL_TYPE_TIMESTAMP, "2024-01-02 03:04:05.123", 24, "2024-01-02 03:04:05.123", 23},
    {"TimestampFractionCut", SQL_TYPE_TIMESTAMP, "2024-01-02 03:04:05.123", 22, "2024-01-02 03:04:05.1", 23},
    {"TimestampIn20", SQL_TYPE_TIMESTAMP, "2024-01-02 03:04:05.123", 20, "2024-01-02 03:04:05", 23},
    {"TimestampIn19", SQL_TYPE_TIMESTAMP, "2024-01-02 03:04:05.123", 19, nullptr, 23},
    {"TimestampIn12", SQL_TYPE_TIMESTAMP, "2024-01-02 03:04:05.123", 12, nullptr, 23},
    {"TimestampWithoutAFractionIn19", SQL_TYPE_TIMESTAMP, "2024-01-02 03:04:05", 19, nullptr, 19},
    {"TimeIn9", SQL_TYPE_TIME, "03:04:05", 9, "03:04:05", 12},
    {"TimeIn8", SQL_TYPE_TIME, "03:04:05", 8, nullptr, 12},
    {"TimeWithItsFraction", SQL_TYPE_TIME, "13:45:30.123", 13, "13:45:30.123", 12},
    {"TimeFractionCut", SQL_TYPE_TIME, "13:45:30.123", 11, "13:45:30.1", 12},
    {"TimeNanosecondsWhole", SQL_TYPE_TIME, "13:45:30.123456789", 19, "13:45:30.123456789", 18},
    {"TimeNanosecondsCut", SQL_TYPE_TIME, "13:45:30.123456789", 18, "13:45:30.12345678", 18},
    {"TimeWithItsFractionIn8", SQL_TYPE_TIME, "13:45:30.123", 8, nullptr, 12},
    {"DateWhole", SQL_TYPE_DATE, "2024-02-29", 11, "2024-02-29", 10},
    {"DateIn10", SQL_TYPE_DATE, "2024-02-29", 10, nullptr, 10},
    {"GuidWhole", SQL_GUID, "01234567-89AB-CDEF-0102-030405060708", 37, "01234567-89AB-CDEF-0102-030405060708", 36},
    {"GuidIn36", SQL_GUID, "01234567-89AB-CDEF-0102-030405060708", 36, nullptr, 36},
    {"BitWhole", SQL_BIT, "true", 2, "1", 1},
    {"BitIn1", SQL_BIT, "true", 1, nullptr, 1},
    {"VarcharCut", SQL_VARCHAR, "hello", 3, "he", 5},
    {"VarbinaryCut", SQL_VARBINARY, "0a 0b", 3, "0A", 4},
};

// GoogleTest finds this overload by the argument's type and prints the row's name in failure
// messages instead of the bytes of the struct. It has to stay in the same namespace as
// ShortBufferCase to be found.
void PrintTo(const ShortBufferCase& c, std::ostream* out) {
    *out << c.name;
}

// Carries no state of its own; the parameter pairs a table row with a flag that selects wide
// output when true.
class ConversionShortBuffer : public ::testing::TestWithParam<std::tuple<ShortBufferCase, bool>> {};

TEST_P(ConversionShortBuffer, HoldsWhatTheSqlTypesRuleAllows) {
    const ShortBufferCase& c = std::get<0>(GetParam());
    const bool wide = std::get<1>(GetParam());
    const ColumnW cell = Loaded(c.type, c.serviceText);
    // A cell whose text was not loaded cleanly would make the comparisons below meaningless, so
    // the test stops here.
    ASSERT_EQ(cell.note, CellNote::kNone);
    // Turns the table's character counts into the byte counts the call works with. In the wide run
    // of DoubleIn18 the length is 18 * 4 = 72 and the expected indicator 19 * 4 = 76.
    const SQLLEN unit = wide ? static_cast<SQLLEN>(sizeof(wchar_t)) : 1;
    // Larger than the buffer the call is given: nothing may be written past its length.
    wchar_t wideBuffer[64];
    char narrowBuffer[64];
    std::wmemset(wideBuffer, L'#', 64);
    std::memset(narrowBuffer, '#', sizeof narrowBuffer);
    SQLLEN indicator = -9;
    ConversionContext context;
    // The conversion needs the SQL type beside the cell: an interval's text form is chosen by the
    // context's source type, as the Intervals test below shows.
    context.source_type = c.type;
    const Outcome o = Convert(cell, wide ? SQL_C_WCHAR : SQL_C_CHAR,
                              c.characters == 0 ? nullptr
                              : wide            ? static_cast<void*>(wideBuffer)
                                                : static_cast<void*>(narrowBuffer),
                              c.characters * unit, &indicator, &context);
    // Reads a position of whichever buffer was used as a wide character, so the same checks serve
    // both widths.
    const auto at = [&](SQLLEN i) { return wide ? wideBuffer[i] : static_cast<wchar_t>(narrowBuffer[i]); };
    if (c.expected == nullptr) {
        EXPECT_EQ(o, Error("22003", kRange));
        EXPECT_EQ(indicator, -9);
        // Scans the whole array, not only the length offered, because a refused value must leave
        // no partial text behind.
        for (SQLLEN i = 0; i < 64; ++i) ASSERT_EQ(at(i), L'#') << "written at " << i;
        return;
    }
    // The row needs no separate field for the outcome: an expected text as long as the whole one
    // means success, and a shorter one means truncation with 01004.
    const SQLLEN held = static_cast<SQLLEN>(std::strlen(c.expected));
    EXPECT_EQ(o, held == c.length ? kOk : Warning("01004", kTruncation));
    // A cut text still reports the full length, so the caller can see how much room the value
    // needs.
    EXPECT_EQ(indicator, c.length * unit);
    std::string text;
    for (SQLLEN i = 0; i < held; ++i) text += static_cast<char>(at(i));
    EXPECT_EQ(text, c.expected);
    EXPECT_EQ(at(held), L'\0');
    // Whatever follows the terminator must still be the fill pattern, also the part of the buffer
    // that lay within the given length.
    for (SQLLEN i = held + 1; i < 64; ++i) ASSERT_EQ(at(i), L'#') << "written at " << i;
}

// Combine crosses the rows with both values of the flag, so each row runs once narrow and once
// wide.
INSTANTIATE_TEST_SUITE_P(Table, ConversionShortBuffer,
                         ::testing::Combine(::testing::ValuesIn(kShortBufferCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<ShortBufferCase, bool>>& info) {
                             // The suffix keeps the two runs of a row apart, as in
                             // DoubleWholeNarrow and DoubleWholeWide; without it the names would
                             // clash.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Wide" : "Narrow");
                         });

// Uses one buffer throughout, so later checks also show that bytes from an earlier call survive a
// refused one.
TEST(ConversionOutputCells, BinaryOutputHasNoTerminator) {
    unsigned char buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    SQLLEN indicator = 0;
    // An exactly sized buffer keeps its last byte.
    EXPECT_EQ(Convert(Cell<short>(0x1234), SQL_C_BINARY, buffer, 2, &indicator), kOk);
    // The value is copied as it lies in memory, low byte first on a little-endian machine, so
    // 0x1234 arrives as 34 12.
    EXPECT_EQ(buffer[0], 0x34);
    EXPECT_EQ(buffer[1], 0x12);
    EXPECT_EQ(buffer[2], 0xEE);
    EXPECT_EQ(indicator, 2);
    // A fixed-size value's bytes are never cut: 22003, nothing written.
    indicator = -9;
    EXPECT_EQ(Convert(Cell<int>(0x01020304), SQL_C_BINARY, buffer, 3, &indicator), Error("22003", kRange));
    // These bytes are left from the two-byte read above: the refused four-byte value has not
    // overwritten even the part that would have fitted.
    EXPECT_EQ(buffer[0], 0x34);
    EXPECT_EQ(buffer[2], 0xEE);
    EXPECT_EQ(indicator, -9);
    // Byte strings are read piecewise like text.
    ConversionContext context;
    context.long_data = true;
    // The explicit length of 5 is needed because the data begins with a zero byte, at which a
    // string built from the bare literal would end.
    const ColumnW bytes = Cell(BinaryType{std::string("\x00\x01\x02\x03\x04", 5)});
    EXPECT_EQ(Convert(bytes, SQL_C_BINARY, buffer, 3, &indicator, &context).rc, 1);
    // Unlike a piece of text, a piece of binary data reports how many bytes were left before the
    // call: 5 at first, then 2 after three have been read.
    EXPECT_EQ(indicator, 5);
    EXPECT_FALSE(context.data_complete);
    EXPECT_EQ(Convert(bytes, SQL_C_BINARY, buffer, 3, &indicator, &context), kOk);
    EXPECT_EQ(indicator, 2);
    EXPECT_EQ(buffer[0], 0x03);
    EXPECT_EQ(buffer[1], 0x04);
    EXPECT_TRUE(context.data_complete);
}

// The bytes of a fixed-size value loaded from the service's text into a binary buffer: whole into
// one of their size (the buffer's bytes after them untouched), 22003 with nothing written, buffer or
// indicator, into a shorter one (4 bytes among them), so that a read repeated while it warns ends at
// its first call; a call without a buffer answers their length, as before.
TEST(ConversionOutputCells, FixedSizeBytesIntoAShortBinaryBufferAreOutOfRange) {
    // The sizes are those of the C records: a date is three 2-byte fields, a timestamp adds three
    // more and a 4-byte fraction to make 16, a numeric is 3 + 16 = 19, and an interval is 28 with
    // its padding.
    const struct {
        SQLSMALLINT type;
        const char* text;
        SQLLEN size;
    } cases[] = {
        {SQL_DOUBLE, "0.30000000000000004", 8},
        {SQL_BIGINT, "-9223372036854775808", 8},
        {SQL_TYPE_DATE, "2024-02-29", 6},
        {SQL_TYPE_TIMESTAMP, "2024-01-02 03:04:05.123", 16},
        {SQL_INTEGER, "-7", 4},
        {SQL_REAL, "0.5", 4},
        {SQL_SMALLINT, "-7", 2},
        {SQL_TINYINT, "-7", 1},
        {SQL_BIT, "true", 1},
        {SQL_TYPE_TIME, "03:04:05", 6},
        {SQL_DECIMAL, "-12.50", 19},
        {SQL_GUID, "01234567-89AB-CDEF-0102-030405060708", 16},
        {SQL_INTERVAL_YEAR_TO_MONTH, "1-2", 28},
        {SQL_INTERVAL_DAY_TO_SECOND, "1 02:03:04.500", 28},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.text);
        const ColumnW cell = Loaded(c.type, c.text);
        ASSERT_EQ(cell.note, CellNote::kNone);
        // Tries nothing, four bytes, one byte too few and the exact size. For the small types four
        // bytes is more than enough, which also checks that the spare bytes stay untouched.
        for (const SQLLEN length : {SQLLEN{0}, SQLLEN{4}, c.size - 1, c.size}) {
            if (length < 0) continue;
            unsigned char buffer[40];
            std::memset(buffer, 0xEE, sizeof buffer);
            SQLLEN indicator = -9;
            int calls = 0;
            Outcome o;
            // Imitates an application that keeps reading as long as it is told that data was
            // truncated. A refusal is an error and not a warning, so the loop ends at once and the
            // counter stays 0; the limit of five stops it should warnings come back without end.
            do {
                o = Convert(cell, SQL_C_BINARY, buffer, length, &indicator);
            } while (o.rc == SQL_SUCCESS_WITH_INFO && ++calls < 5);
            EXPECT_EQ(calls, 0) << length;
            // Index of the first byte that must still hold the pattern: the start of the buffer
            // after a refusal, the end of the value after a success.
            const SQLLEN untouched = length < c.size ? 0 : c.size;
            if (length < c.size) {
                EXPECT_EQ(o, Error("22003", kRange)) << length;
                EXPECT_EQ(indicator, -9) << length;
            } else {
                EXPECT_EQ(o, kOk) << length;
                EXPECT_EQ(indicator, c.size);
            }
            for (SQLLEN i = untouched; i < static_cast<SQLLEN>(sizeof buffer); ++i) {
                ASSERT_EQ(buffer[i], 0xEE) << "written at " << i << " into " << length;
            }
        }
        SQLLEN indicator = -9;
        // The null pointer is what makes this a question about the size. The same length of 0 with
        // a real buffer is refused with 22003 in the loop above.
        EXPECT_EQ(Convert(cell, SQL_C_BINARY, nullptr, 0, &indicator), Warning("01004", kTruncation));
        EXPECT_EQ(indicator, c.size);
    }
    // The bytes are the value's: an INTEGER's four into four bytes.
    SQLINTEGER value = 0;
    SQLLEN indicator = 0;
    EXPECT_EQ(Convert(Loaded(SQL_INTEGER, "-7"), SQL_C_BINARY, &value, sizeof value, &indicator), kOk);
    EXPECT_EQ(value, -7);
    // A text is cut, its first bytes with 01004.
    char text[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(Convert(Loaded(SQL_VARCHAR, "hello"), SQL_C_BINARY, text, 3, &indicator), Warning("01004", kTruncation));
    // Three bytes offered are three bytes of text: binary output spends none on a terminator, and
    // the fourth stays as it was.
    EXPECT_EQ(std::string(text, 4), "hel#");
    EXPECT_EQ(indicator, 5);
}

// A VARBINARY cell holds the bytes its service text's hexadecimal pairs name (either case, white
// space around the pairs): SQL_C_BINARY reads them, in parts with 01004 and the length of what remains
// while more do; SQL_C_CHAR and SQL_C_WCHAR read their text, two upper-case digits a byte, in parts
// too; a fixed-size C type reads them as its record when they are as many as its bytes, else 22003.
TEST(ConversionOutputCells, AVarbinaryReadsAsItsBytesAndAsTheirText) {
    for (const char* service : {"68 65 6c 6c 6f", "68656C6C6F", " 68\t65 6C\n6c 6F "}) {
        SCOPED_TRACE(service);
        const ColumnW cell = Loaded(SQL_VARBINARY, service);
        ASSERT_EQ(cell.note, CellNote::kNone);
        char bytes[16];
        std::memset(bytes, '#', sizeof bytes);
        SQLLEN indicator = 0;
        EXPECT_EQ(Convert(cell, SQL_C_BINARY, bytes, sizeof bytes, &indicator), kOk);
        // Looks one byte past the five data bytes, where a terminator would have replaced the '#'.
        EXPECT_EQ(std::string(bytes, 6), "hello#");
        EXPECT_EQ(indicator, 5);
        char narrow[16];
        EXPECT_EQ(Convert(cell, SQL_C_CHAR, narrow, sizeof narrow, &indicator), kOk);
        EXPECT_STREQ(narrow, "68656C6C6F");
        EXPECT_EQ(indicator, 10);
        wchar_t wide[16];
        EXPECT_EQ(Convert(cell, SQL_C_WCHAR, wide, sizeof wide, &indicator), kOk);
        EXPECT_EQ(std::wstring(wide), L"68656C6C6F");
        // Ten hexadecimal digits of 4 bytes each; the indicator counts the text form and not the
        // five bytes behind it.
        EXPECT_EQ(indicator, 40);
    }
    // In parts: bytes, then text.
    const ColumnW cell = Loaded(SQL_VARBINARY, "68 65 6c 6c 6f");
    // Reads the cell to its end with one context and logs each call as its data, its indicator and
    // its SQLSTATE, so a whole sequence is compared as one string. The length must not exceed the
    // 8 bytes of the local buffer.
    const auto parts = [&](SQLSMALLINT type, SQLLEN length) {
        ConversionContext context;
        context.long_data = true;
        std::string calls;
        for (int call = 0; call < 8 && !context.data_complete; ++call) {
            char buffer[8];
            SQLLEN indicator = 0;
            const Outcome o = Convert(cell, type, buffer, length, &indicator, &context);
            // Binary pieces have no terminator to measure by, so their size is the smaller of the
            // room and the bytes that remained. Text pieces are terminated and can be measured
            // directly.
            const std::size_t held = type == SQL_C_BINARY ? std::min<SQLLEN>(length, indicator) : std::strlen(buffer);
            calls += std::string(buffer, held) + " " + std::to_string(indicator) + " " + o.state + ";";
        }
        return calls;
    };
    // Five bytes through a two-byte buffer: the indicator falls 5, 3, 1, and the last call has an
    // empty state because the rest fitted.
    EXPECT_EQ(parts(SQL_C_BINARY, 2), "he 5 01004;ll 3 01004;o 1 ;");
    // A text's pieces give SQL_NO_TOTAL (-4) until the last.
    EXPECT_EQ(parts(SQL_C_CHAR, 4), "686 -4 01004;56C -4 01004;6C6 -4 01004;F 1 ;");
    // An empty byte string.
    SQLLEN length = -9;
    // One variable serves as both buffer and indicator. That works only because an empty value has
    // no data to write, so what is left in it is the length 0.
    EXPECT_EQ(Convert(Loaded(SQL_VARBINARY, " "), SQL_C_BINARY, &length, sizeof length, &length), kOk);
    EXPECT_EQ(length, 0);
    // Fixed-size C types: the bytes as the record, when there are as many.
    EXPECT_EQ(ConvertTo<SQLINTEGER>(Loaded(SQL_VARBINARY, "2a 00 00 00"), SQL_C_SLONG), 42);
    Outcome o;
    ConvertTo<SQLINTEGER>(cell, SQL_C_SLONG, &o);
    // Five bytes cannot fill a 4-byte integer. The SQLSTATE is that of an out-of-range value, but
    // the message is the one about size.
    EXPECT_EQ(o, Error("22003", kSize));
    // The byte is passed on as the record even though a bit is normally 0 or 1: 05 arrives as 5
    // and without a warning.
    EXPECT_EQ(ConvertTo<unsigned char>(Loaded(SQL_VARBINARY, "05"), SQL_C_BIT, &o), 5);
    EXPECT_EQ(o, kOk);
    // Three little-endian 2-byte fields: e8 07 is 0x07E8 = 2024, 02 00 is month 2 and 1d 00 is day
    // 29.
    const auto date = ConvertTo<tagDATE_STRUCT>(Loaded(SQL_VARBINARY, "e8 07 02 00 1d 00"), SQL_C_TYPE_DATE, &o);
    EXPECT_EQ(o, kOk);
    EXPECT_EQ(date.year * 10000 + date.month * 100 + date.day, 20240229);
}

// Returns a cell's narrow text and expects the conversion to succeed without a warning. The
// context is taken by value, so a caller's source type and precision apply but the read position
// reached here does not flow back, and one context can serve several calls.
std::string Text(const ColumnW& cell, ConversionContext context = {}) {
    char buffer[128];
    SQLLEN indicator = 0;
    const Outcome o = Convert(cell, SQL_C_CHAR, buffer, sizeof buffer, &indicator, &context);
    EXPECT_EQ(o, kOk);
    return buffer;
}

TEST(ConversionTextForms, EveryKind) {
    tagSQL_NUMERIC_STRUCT numeric{};
    numeric.precision = 5;
    numeric.scale = 2;
    // In the ODBC numeric record a sign of 0 means negative and 1 positive, so this value is below
    // zero.
    numeric.sign = 0;
    // The magnitude is stored lowest byte first: 39 30 is 0x3039 = 12345, and scale 2 places the
    // point to give -123.45.
    numeric.val[0] = 0x39;  // 12345
    numeric.val[1] = 0x30;
    // Pins the edges of each form: a double turns to exponent notation at 1e15 but not at 1e14, a
    // boolean of 7 reads as "0", and a year keeps its last four digits, or 0000 when negative. A
    // timestamp's fraction is in nanoseconds with trailing zeros dropped, so 5000000 gives .005
    // and 0 gives no point, while a time shows .000.
    const std::vector<std::pair<ColumnW, std::string>> cases = {
        {Cell<unsigned char>(200), "200"},
        {Cell<signed char>(-5), "-5"},
        {Cell<unsigned long>(18446744073709551615UL), "18446744073709551615"},
        {Cell<long>(-9223372036854775807L - 1), "-9223372036854775808"},
        {Cell<float>(123456789.0f), "1.2345679e+08"},
        {Cell<float>(0.1f), "0.1"},
        {Cell<double>(1e15), "1e+15"},
        {Cell<double>(1e14), "100000000000000"},
        {Cell<double>(123456789012345.6), "123456789012345.6"},
        {Cell<double>(1.5), "1.5"},
        {Cell(BooleanType{1}), "1"},
        {Cell(BooleanType{7}), "0"},
        {Cell(TimeType{1, 2, 3, 0}), "01:02:03.000"},
        {Cell(tagDATE_STRUCT{12345, 1, 2}), "2345-01-02"},
        {Cell(tagDATE_STRUCT{-5, 1, 2}), "0000-01-02"},
        {Cell(tagTIMESTAMP_STRUCT{2024, 1, 2, 3, 4, 5, 0}), "2024-01-02 03:04:05"},
        {Cell(tagTIMESTAMP_STRUCT{2024, 1, 2, 3, 4, 5, 5000000}), "2024-01-02 03:04:05.005"},
        // Every fraction digit is kept.
        {Cell(tagTIMESTAMP_STRUCT{2024, 1, 2, 3, 4, 5, 500}), "2024-01-02 03:04:05.0000005"},
        {Cell(tagTIMESTAMP_STRUCT{2024, 1, 2, 3, 4, 5, 123456789}), "2024-01-02 03:04:05.123456789"},
        {Cell(numeric), "-123.45"},
        {Cell(NumericType{"-12.50"}), "-12.50"},
        {Cell(tagSQLGUID{0xABCD, 0x12, 0xEF, {1, 2, 3, 4, 5, 6, 0xA, 0xB}}), "0000ABCD-0012-00EF-0102-030405060A0B"},
    };
    for (const auto& c : cases) EXPECT_EQ(Text(c.first), c.second);

    // The same text forms serve the rendering of parameter values.
    std::string literal;
    ConversionContext context;
    // Calls the conversion straight into a string, with no cell or user buffer between. 120000
    // nanoseconds are 0.00012 seconds, and the trailing zeros are dropped as in the table above.
    transform_data<std::string, tagTIMESTAMP_STRUCT>::convert({2024, 1, 2, 3, 4, 5, 120000}, literal, context);
    EXPECT_EQ(literal, "2024-01-02 03:04:05.00012");
    // Emptied so that the next comparison does not depend on whether a conversion appends to its
    // target or replaces it.
    literal.clear();
    transform_data<std::string, TimeType>::convert({23, 59, 58, 0}, literal, context);
    EXPECT_EQ(literal, "23:59:58.000");
}

// A text read from a row without a cell goes out exactly as the same text
// in a cell: return code, warning, bytes, length and read position.
TEST(ConversionNarrowText, TextWithoutACellGoesOutAsFromACell) {
    const std::vector<std::string> texts = {"",
                                            "a",
                                            "hello world",
                                            std::string(37, 'x'),
                                            "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
                                            "b",
                                            "a\xFF"};
    for (const std::string& text : texts) {
        for (const SQLSMALLINT type : {SQL_C_CHAR, SQL_C_WCHAR}) {
            // Steps of three give narrow lengths of many sizes and wide lengths that are often no
            // multiple of 4. The largest reached, 42, stays below the 48 bytes of each buffer.
            for (SQLLEN length = 0; length <= 44; length += 3) {
                for (const bool piecewise : {false, true}) {
                    // Each road gets its own context, since both are read piece by piece and must
                    // move forward independently for their positions to be compared.
                    ConversionContext fromCell;
                    ConversionContext fromText;
                    fromCell.long_data = fromText.long_data = piecewise;
                    for (int call = 0; call < 12; ++call) {
                        // Wide arrays also receive the narrow output: the length is in bytes for
                        // both types, and comparing the arrays in full covers every byte.
                        wchar_t cellBuffer[12], textBuffer[12];
                        std::wmemset(cellBuffer, L'#', 12);
                        std::wmemset(textBuffer, L'#', 12);
                        SQLLEN cellIndicator = -9, textIndicator = -9;
                        const Outcome want =
                            Convert(TextCell(text), type, cellBuffer, length, &cellIndicator, &fromCell);
                        // Set anew for each call because the buffers and the indicator are local
                        // to the loop body; the offset and the completion flag in the same context
                        // are left alone, as they carry the read forward.
                        fromText.target_type = type;
                        fromText.buffer = textBuffer;
                        fromText.buffer_length = length;
                        fromText.indicator = &textIndicator;
                        const Outcome got = Observe(fromText, [&] { return TextToUserBuffer(text, fromText); });
                        const std::string where = text + " type " + std::to_string(type) + " length " +
                                                  std::to_string(length) + " call " + std::to_string(call);
                        ASSERT_EQ(got.rc, want.rc) << where;
                        ASSERT_EQ(got.state, want.state) << where;
                        ASSERT_EQ(textIndicator, cellIndicator) << where;
                        ASSERT_EQ(std::wmemcmp(textBuffer, cellBuffer, 12), 0) << where;
                        ASSERT_EQ(fromText.offset, fromCell.offset) << where;
                        ASSERT_EQ(fromText.data_complete, fromCell.data_complete) << where;
                        // Goes on only while a piecewise read reports more data. Lengths below 8
                        // stop after one call, because a wide read has no room there for a
                        // character beside its terminator and would not advance.
                        if (!piecewise || want.rc != SQL_SUCCESS_WITH_INFO || length < 8) break;
                        // The contexts live on into the next piece, so the flag is lowered to keep
                        // this piece's warning from being taken for the next one's.
                        fromCell.has_warning = fromText.has_warning = false;
                    }
                }
            }
        }
    }
}

// Dates, timestamps, exact numerics and booleans into character buffers of
// every length: the text form, whole; cut and terminated as any text when
// only what follows its point is lost (a timestamp's fraction, a decimal's
// fraction digits: 01004); otherwise 22003 with nothing written.
TEST(ConversionTextForms, CharacterBuffersOfEveryLengthGetTheTextForm) {
    // The flag states what the kind allows, not what a value offers: the forty nines are marked
    // true but have no point, and neither has the timestamp with a zero fraction, so both are
    // refused whenever they do not fit whole.
    const std::vector<std::pair<ColumnW, bool>> cells = {
        // The cell, and whether its text may be cut after its point.
        {Cell(tagDATE_STRUCT{2024, 2, 29}), false},
        {Cell(tagTIMESTAMP_STRUCT{2024, 1, 2, 3, 4, 5, 0}), true},
        {Cell(tagTIMESTAMP_STRUCT{2024, 12, 31, 23, 59, 58, 123456000}), true},
        {Cell(tagTIMESTAMP_STRUCT{9999, 1, 2, 3, 4, 5, 1}), true},
        {Cell(NumericType{"-1234567890.125"}), true},
        {Cell(NumericType{std::string(40, '9')}), true},
        {Cell(BooleanType{1}), false},
        {Cell(BooleanType{0}), false},
        {Cell(BooleanType{7}), false},
    };
    for (const auto& [cell, cutsAfterPoint] : cells) {
        std::string form;
        ConversionContext formContext;
        // Gets the expected form from the same text conversion that serves parameter values, so
        // the test compares the buffer output with that form and not with a second list of
        // literals.
        std::visit(
            [&](const auto& wrapper) {
                using S = std::decay_t<decltype(wrapper.value)>;
                // The visitor must compile for every type a cell can hold, so the conversion is
                // limited to the four kinds used here. Any other would leave the form empty and
                // fail the assertion after the visit.
                if constexpr (std::is_same_v<S, tagDATE_STRUCT> || std::is_same_v<S, tagTIMESTAMP_STRUCT> ||
                              std::is_same_v<S, NumericType> || std::is_same_v<S, BooleanType>) {
                    transform_data<std::string, S>::convert(wrapper.value, form, formContext);
                }
            },
            cell.value);
        ASSERT_FALSE(form.empty());
        const std::size_t point = form.find('.');
        // Counts characters for both widths. The longest form has 40 of them and fits from 41 on,
        // so 48 covers both sides of the limit for each cell.
        for (SQLLEN length = 0; length <= 48; ++length) {
            const std::string where = form + " length " + std::to_string(length);
            // Strictly less, because the terminator takes one place: a date's ten characters need
            // a length of 11.
            const bool fits = static_cast<SQLLEN>(form.size()) < length;
            // For -1234567890.125 the point is at index 11, so length 12 holds the sign, the ten
            // digits and the terminator and is a valid cut, while length 11 would lose a digit and
            // is refused.
            const bool cut =
                !fits && cutsAfterPoint && point != std::string::npos && static_cast<SQLLEN>(point) < length;
            const Outcome expected = fits ? kOk : cut ? Warning("01004", kTruncation) : Error("22003", kRange);
            char narrow[64];
            std::memset(narrow, '#', sizeof narrow);
            SQLLEN indicator = -9;
            const Outcome o = Convert(cell, SQL_C_CHAR, narrow, length, &indicator);
            char want[64];
            std::memset(want, '#', sizeof want);
            SQLLEN wantIndicator = -9;
            // The reference is written only when output is expected; otherwise it keeps its
            // pattern and the -9, which is exactly what a refused call must leave behind.
            if (fits || cut) {
                FillUserStringBuffer<char, SQLLEN, SQLLEN>(form, want, length, &wantIndicator, FillScheme::Bytes);
            }
            EXPECT_EQ(std::memcmp(narrow, want, sizeof narrow), 0) << where;
            EXPECT_EQ(indicator, wantIndicator) << where;
            EXPECT_EQ(o, expected) << where;

            wchar_t wide[64];
            std::wmemset(wide, L'#', 64);
            wchar_t wantWide[64];
            std::wmemset(wantWide, L'#', 64);
            // Offers the wide call room for the same number of characters, so the expected outcome
            // worked out above holds for both widths.
            const SQLLEN wideLength = length * static_cast<SQLLEN>(sizeof(wchar_t));
            indicator = -9;
            const Outcome w = Convert(cell, SQL_C_WCHAR, wide, wideLength, &indicator);
            wantIndicator = -9;
            if (fits || cut) {
                FillUserStringBuffer<wchar_t, SQLLEN, SQLLEN>(form, wantWide, wideLength, &wantIndicator,
                                                              FillScheme::Bytes);
            }
            EXPECT_EQ(std::wmemcmp(wide, wantWide, 64), 0) << where;
            EXPECT_EQ(indicator, wantIndicator) << where;
            EXPECT_EQ(w, expected) << where;
        }
    }
}

TEST(ConversionTextForms, Intervals) {
    tagSQL_INTERVAL_STRUCT ym{};
    ym.interval_type = SQL_IS_YEAR_TO_MONTH;
    ym.intval.year_month = {12, 3};
    tagSQL_INTERVAL_STRUCT ds{};
    ds.interval_type = SQL_IS_DAY_TO_SECOND;
    // The last number is the fraction, and its unit depends on the precision in force, as the
    // checks below show.
    ds.intval.day_second = {1, 2, 3, 4, 5};
    ConversionContext context;
    // The context's source type selects which fields of the record are written, so it has to be
    // set to match before each kind of interval is converted.
    context.source_type = SQL_INTERVAL_YEAR_TO_MONTH;
    EXPECT_EQ(Text(Cell(ym), context), "12-3");
    ym.interval_sign = SQL_TRUE;
    EXPECT_EQ(Text(Cell(ym), context), "-12-3");
    context.source_type = SQL_INTERVAL_DAY_TO_SECOND;
    // Without a precision set, the fraction is written with six digits, so 5 reads as .000005.
    EXPECT_EQ(Text(Cell(ds), context), "1 02:03:04.000005");
    // Each conversion uses its own seconds precision.
    context.fraction_precision = 3;
    // The fraction counts units of the last digit shown, so the same 5 is .005 at three digits and
    // .000000005 at nine: the value is padded to the precision, not rescaled.
    EXPECT_EQ(Text(Cell(ds), context), "1 02:03:04.005");
    context.fraction_precision = 9;
    EXPECT_EQ(Text(Cell(ds), context), "1 02:03:04.000000005");
    context.source_type = SQL_INTERVAL_DAY;
    // A source type that is neither year to month nor day to second writes no fields; only the
    // sign set above remains.
    EXPECT_EQ(Text(Cell(ym), context), "-");
}

// Switches the process to a comma-decimal locale for one test: an installed
// one, or one built with localedef into a temporary directory.
class CommaLocale {
public:
    // The name is copied into a string before the body runs, because setlocale returns a pointer
    // to storage that its next call may overwrite.
    CommaLocale() : previous_(std::setlocale(LC_ALL, nullptr)) {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
            // A failed attempt returns null and leaves the locale unchanged, so the names can be
            // tried in turn and the first one installed wins.
            if (std::setlocale(LC_ALL, name) != nullptr) return;
        }
        std::string dir = testing::TempDir() + "quarry-locale-XXXXXX";
        // Replaces the six X characters in place, so the string holds the real directory name from
        // here on. On failure the constructor just returns and active() reports the outcome.
        if (mkdtemp(dir.data()) == nullptr) return;
        const std::string command = "localedef -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
        // Only a failure to start a process is caught here. If localedef itself fails, the
        // setlocale call below finds no locale and the previous one stays in force.
        if (std::system(command.c_str()) == -1) return;
        // The C library looks for locales in this directory, so the variable must be set before
        // the locale is requested.
        setenv("LOCPATH", dir.c_str(), 1);
        std::setlocale(LC_ALL, "de_DE.UTF-8");
    }
    ~CommaLocale() {
        std::setlocale(LC_ALL, previous_.c_str());
        unsetenv("LOCPATH");
    }
    // Asks the C library for the decimal point in use instead of remembering which step of the
    // constructor succeeded, so it holds for both ways of getting a locale.
    bool active() const { return std::localeconv()->decimal_point[0] == ','; }

private:
    std::string previous_;
};

TEST(ConversionTextForms, IndependentOfTheApplicationLocale) {
    // The object must live to the end of the test: its destructor restores the locale, also when
    // the test is skipped or stops at a failed assertion.
    CommaLocale locale;
    if (!locale.active()) GTEST_SKIP() << "no comma-decimal locale available";
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    ASSERT_STREQ(probe, "1,5");  // the locale really is in force
    // Parsing that followed the locale would stop at the point and give 1, so these checks fail if
    // a locale-dependent routine such as strtod is used on the way in.
    EXPECT_EQ(ConvertTo<double>(TextCell("1.5"), SQL_C_DOUBLE), 1.5);
    EXPECT_EQ(ConvertTo<float>(TextCell("1.5"), SQL_C_FLOAT), 1.5f);
    EXPECT_EQ(ConvertTo<int>(TextCell("1.5e1"), SQL_C_SLONG), 15);
    // The way out is checked as well: formatting that followed the locale would produce "1,5", as
    // the probe does.
    EXPECT_EQ(Text(Cell<double>(1.5)), "1.5");
    EXPECT_EQ(Text(Cell<float>(1.5f)), "1.5");
    // Loading a column from the service's text is a separate path from converting a text cell, so
    // it gets its own check; a parser bound to the locale would read 2 here.
    ColumnW cell;
    BuildDataColumn(cell, SQL_DOUBLE, false);
    AssignData(cell, "2.25", true);
    EXPECT_EQ(cell.get<double>(), 2.25);
}

}  // namespace
