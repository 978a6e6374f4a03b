// Cells built from the service's text and from bound parameter buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "conversion/converter.h"
#include "conversion_support.h"

namespace {

TEST(ConversionBuildDataColumn, KindOfEachTypeCode) {
    struct Case {
        SQLSMALLINT type;
        bool numeric_struct;
        std::size_t kind;
    };
    for (const Case& c : {Case{SQL_SMALLINT, false, kShortKind},
                          Case{SQL_C_SSHORT, false, kShortKind},
                          Case{SQL_C_USHORT, false, kUShortKind},
                          Case{SQL_INTEGER, false, kIntKind},
                          Case{SQL_C_ULONG, false, kUIntKind},
                          Case{SQL_REAL, false, kFloatKind},
                          Case{SQL_FLOAT, false, kDoubleKind},
                          Case{SQL_DOUBLE, false, kDoubleKind},
                          Case{SQL_C_UTINYINT, false, kUCharKind},
                          Case{SQL_TINYINT, false, kSCharKind},
                          Case{SQL_C_STINYINT, false, kSCharKind},
                          Case{SQL_BIGINT, false, kLongKind},
                          Case{SQL_C_UBIGINT, false, kULongKind},
                          Case{SQL_TYPE_TIME, false, kTimeKind},
                          Case{SQL_TYPE_DATE, false, kDateKind},
                          Case{SQL_DECIMAL, true, kNumericStructKind},
                          Case{SQL_DECIMAL, false, kNumericTextKind},
                          Case{SQL_NUMERIC, false, kNumericTextKind},
                          Case{SQL_TYPE_TIMESTAMP, false, kTimestampKind},
                          Case{SQL_BIT, false, kBooleanKind},
                          Case{SQL_VARBINARY, false, kBinaryKind},
                          Case{SQL_LONGVARBINARY, false, kStringKind},
                          Case{SQL_GUID, false, kGuidKind},
                          Case{SQL_INTERVAL_DAY, false, kStringKind},
                          Case{SQL_INTERVAL_YEAR_TO_MONTH, false, kIntervalKind},
                          Case{SQL_WVARCHAR, false, kStringKind},
                          Case{1234, false, kStringKind}}) {
        ColumnW cell;
        BuildDataColumn(cell, c.type, c.numeric_struct);
        EXPECT_EQ(cell.kind(), c.kind) << c.type;
    }
    ColumnW interval;
    BuildDataColumn(interval, SQL_INTERVAL_DAY_TO_SECOND, false);
    EXPECT_EQ(interval.get<tagSQL_INTERVAL_STRUCT>().interval_type, SQL_IS_DAY_TO_SECOND);
}

TEST(ConversionBuildDataColumn, RebuildResetsTheValueAndKeepsTheSetFlag) {
    ColumnW cell = TextCell("old");
    BuildDataColumn(cell, SQL_VARCHAR, false);
    EXPECT_EQ(cell.get<std::string>(), "");
    EXPECT_TRUE(cell.is_set);
    BuildDataColumn(cell, SQL_INTEGER, false);
    EXPECT_EQ(cell.get<int>(), 0);
    EXPECT_TRUE(cell.is_set);
    // A failure the cell held goes with its value: the rebuilt cell reads as its zero value.
    AssignData(cell, "abc", true);
    ASSERT_EQ(cell.note, CellNote::kFailure);
    BuildDataColumn(cell, SQL_INTEGER, false);
    EXPECT_EQ(cell.note, CellNote::kNone);
    int value = -1;
    SQLLEN indicator = 0;
    EXPECT_EQ(Convert(cell, SQL_C_SLONG, &value, sizeof value, &indicator), kOk);
    EXPECT_EQ(value, 0);
}

ColumnW Built(SQLSMALLINT type, const std::string& text) {
    ColumnW cell;
    BuildDataColumn(cell, type, false);
    AssignData(cell, text, true);
    return cell;
}

TEST(ConversionAssignData, ServiceTextIntoEachKind) {
    EXPECT_EQ(Built(SQL_INTEGER, "12.5").get<int>(), 12);
    EXPECT_EQ(Built(SQL_BIGINT, "-9223372036854775808").get<long>(), -9223372036854775807L - 1);
    EXPECT_EQ(Built(SQL_TINYINT, "-128").get<signed char>(), -128);
    EXPECT_EQ(Built(SQL_DOUBLE, "1e-310").get<double>(), 1e-310);
    EXPECT_EQ(Built(SQL_REAL, "0.5").get<float>(), 0.5f);
    EXPECT_EQ(Built(SQL_BIT, "true").get<BooleanType>().value, 1);
    for (const char* text : {"false", "TRUE", ""}) EXPECT_EQ(Built(SQL_BIT, text).get<BooleanType>().value, 0);
    EXPECT_EQ(Built(SQL_VARBINARY, "0a 1b\n").get<BinaryType>().bytes, "\x0A\x1B");
    EXPECT_EQ(Built(SQL_DECIMAL, "-12.50").get<NumericType>().text, "-12.50");
    const auto time = Built(SQL_TYPE_TIME, "12:34:56.789").get<TimeType>();
    EXPECT_EQ(time.second, 56);
    EXPECT_EQ(time.fraction, 789000000u);
    EXPECT_EQ(Built(SQL_TYPE_TIMESTAMP, "2024-01-15 12:34:56.123456789").get<tagTIMESTAMP_STRUCT>().fraction,
              123456789u);
    EXPECT_EQ(Built(SQL_GUID, "01234567-89AB-CDEF-0123-456789ABCDEF").get<tagSQLGUID>().Data1, 0x01234567u);
    const auto interval = Built(SQL_INTERVAL_DAY_TO_SECOND, "-1 02:03:04.5").get<tagSQL_INTERVAL_STRUCT>();
    EXPECT_EQ(interval.interval_sign, SQL_TRUE);
    EXPECT_EQ(interval.intval.day_second.fraction, 500000u);
}

// A text the kind cannot take is no error of the filling: the cell is set and keeps the error, which
// every read of it raises (into any C type, writing nothing), until a text is read into it again or
// the cell becomes NULL.
TEST(ConversionAssignData, AnUnreadableTextFailsEveryReadOfTheCell) {
    const struct {
        SQLSMALLINT type;
        const char* bad;
        Outcome error;
        const char* good;
    } cases[] = {
        {SQL_INTEGER, "abc", Error("22018", kInvalid), "1"},
        {SQL_INTEGER, "4294967296", Error("22003", kRange), "1"},
        {SQL_DOUBLE, "1.5.5", Error("22018", kInvalid), "1.5"},
        {SQL_TYPE_DATE, "abc", Error("22018", kInvalid), "2024-01-01"},
        {SQL_TYPE_TIMESTAMP, "2024-01-01 25:00:00", Error("22018", kInvalid), "2024-01-01 10:00:00"},
        {SQL_GUID, "abc", Error("22003", kRange), "01234567-89AB-CDEF-0123-456789ABCDEF"},
        {SQL_INTERVAL_YEAR_TO_MONTH, "4294967296-0", Error("22003", kRange), "1-0"},
        // A bare number, or a text of the other interval family, is no interval of the column's type.
        {SQL_INTERVAL_YEAR_TO_MONTH, "7", Error("22018", kInvalid), "1-0"},
        {SQL_INTERVAL_YEAR_TO_MONTH, "7x", Error("22018", kInvalid), "1-0"},
        {SQL_INTERVAL_YEAR_TO_MONTH, "1 02", Error("22018", kInvalid), "1-0"},
        {SQL_INTERVAL_YEAR_TO_MONTH, "1 02:03:04.000", Error("22018", kInvalid), "1-0"},
        {SQL_INTERVAL_DAY_TO_SECOND, "4294967296 00:00:00.000", Error("22003", kRange), "1 02:03:04.000"},
        {SQL_INTERVAL_DAY_TO_SECOND, "7", Error("22018", kInvalid), "1 02:03:04.000"},
        {SQL_INTERVAL_DAY_TO_SECOND, "1 02", Error("22018", kInvalid), "1 02:03:04.000"},
        {SQL_INTERVAL_DAY_TO_SECOND, "1-2", Error("22018", kInvalid), "1 02:03:04.000"},
        // A byte string's text is pairs of hexadecimal digits.
        {SQL_VARBINARY, "68 6", Error("22018", kNoHexPairs), "68 65"},
        {SQL_VARBINARY, "6 8", Error("22018", kNoHexPairs), "68 65"},
        {SQL_VARBINARY, "0x68", Error("22018", kNoHexPairs), "68 65"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " \"" + c.bad + "\"");
        for (bool inPlace : {false, true}) {
            ColumnW cell;
            BuildDataColumn(cell, c.type, false);
            std::string scratch;
            ConversionContext context;
            const Outcome assigned = Observe(context, [&] {
                if (inPlace) {
                    AssignServiceText(cell, c.bad, scratch);
                } else {
                    AssignData(cell, c.bad, true);
                }
                return 0;
            });
            EXPECT_EQ(assigned, kOk);
            EXPECT_TRUE(cell.is_set);
            EXPECT_EQ(cell.note, CellNote::kFailure);
            for (SQLSMALLINT target : {SQL_C_CHAR, SQL_C_WCHAR, SQL_C_SBIGINT, SQL_C_BINARY}) {
                unsigned char area[64];
                std::memset(area, 0x5A, sizeof area);
                SQLLEN indicator = -7777;
                EXPECT_EQ(Convert(cell, target, area, sizeof area, &indicator), c.error) << target;
                EXPECT_EQ(indicator, -7777);
                for (unsigned char byte : area) ASSERT_EQ(byte, 0x5A) << target;
            }
            AssignData(cell, c.good, true);
            char text[64];
            SQLLEN indicator = 0;
            EXPECT_EQ(Convert(cell, SQL_C_CHAR, text, sizeof text, &indicator).rc, SQL_SUCCESS);
            // A reader marks a NULL without touching the rest of the cell.
            AssignData(cell, c.bad, true);
            cell.is_set = false;
            EXPECT_EQ(Convert(cell, SQL_C_CHAR, text, sizeof text, &indicator), kOk);
            EXPECT_EQ(indicator, SQL_NULL_DATA);
        }
    }
}

// Loads `text` into `cell` the way a reader does: in place (AssignServiceText, the streamed rows and
// the result file) or from a copy (AssignData, the pages).
void Load(ColumnW& cell, const std::string& text, bool inPlace) {
    std::string scratch;
    if (inPlace) {
        AssignServiceText(cell, text, scratch);
    } else {
        AssignData(cell, text, true);
    }
}

// Runs `check(c, cell, inPlace)` for each of `cases` on a new cell of the case's `type` loaded with its
// `text`, on both roads of the load (copied, then in place); stops at a fatal failure, as an
// ASSERT in the loop itself would.
template <typename Case, size_t N, typename Check>
void ForEachLoadedCell(const Case (&cases)[N], const Check& check) {
    for (const Case& c : cases) {
        for (bool inPlace : {false, true}) {
            SCOPED_TRACE(std::to_string(c.type) + " \"" + c.text + "\"" + (inPlace ? " in place" : " copied"));
            ColumnW cell;
            BuildDataColumn(cell, c.type, false);
            Load(cell, c.text, inPlace);
            check(c, cell, inPlace);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

// A floating cell read into a character buffer gives the text the service wrote, on both roads of the
// load, narrow and wide, when the service writes the fewest digits that read back as the value, in the
// notation of %g: the cell holds the number and writes that text again (a REAL cell as a float). With 15 (8) significant
// digits the program would read other numbers: 3.14159265358979, 0.3, 0.010162232.
TEST(ConversionAssignData, AFloatingCellReadsAsTextAsTheServiceWroteIt) {
    const struct {
        SQLSMALLINT type;
        const char* text;
    } cases[] = {
        {SQL_DOUBLE, "3.141592653589793"},
        {SQL_DOUBLE, "0.30000000000000004"},
        {SQL_DOUBLE, "0.3333333333333333"},
        {SQL_DOUBLE, "123456789.12345678"},
        {SQL_DOUBLE, "9.007199254740992e+15"},
        {SQL_DOUBLE, "100000000000000"},
        {SQL_DOUBLE, "0.0001"},
        {SQL_DOUBLE, "1e-05"},
        {SQL_DOUBLE, "5e-324"},
        {SQL_DOUBLE, "2.5e-310"},
        {SQL_DOUBLE, "1.7976931348623157e+308"},
        {SQL_DOUBLE, "-1.7976931348623157e+308"},
        {SQL_DOUBLE, "-0"},
        {SQL_DOUBLE, "0.1"},
        {SQL_FLOAT, "0.010162231512367725"},
        {SQL_REAL, "0.0101622315"},
        {SQL_REAL, "3.4028235e+38"},
        {SQL_REAL, "1e-45"},
        {SQL_REAL, "16777216"},
        {SQL_REAL, "-1.23456795e-20"},
    };
    ForEachLoadedCell(cases, [](const auto& c, ColumnW& cell, bool) {
        ASSERT_EQ(cell.note, CellNote::kNone);
        const std::string text = c.text;
        char narrow[32];
        SQLLEN indicator = 0;
        EXPECT_EQ(Convert(cell, SQL_C_CHAR, narrow, sizeof narrow, &indicator), kOk);
        EXPECT_EQ(std::string(narrow), text);
        EXPECT_EQ(indicator, static_cast<SQLLEN>(text.size()));
        wchar_t wide[32];
        EXPECT_EQ(Convert(cell, SQL_C_WCHAR, wide, sizeof wide, &indicator), kOk);
        EXPECT_EQ(std::wstring(wide), std::wstring(text.begin(), text.end()));
    });
}

// A text read with a loss (01S07) is no failure either: the cell keeps the warning beside the value,
// and every read of the cell, into any C type, writes the value and gives the warning, until a text
// is read into the cell again. The three texts the strict parse reads with a loss in an integer and
// a bigint column, then, in the same cell, a plain text (the fast path), a text read without a loss
// on the slow path, an unreadable one and NULL: none of them gives the warning of the row before.
TEST(ConversionAssignData, ATextReadWithALossKeepsItsWarningForEveryRead) {
    const Outcome loss = Warning("01S07", kFraction);
    const struct {
        SQLSMALLINT type;
        const char* text;
        long value;
    } cases[] = {
        {SQL_INTEGER, "7x", 7}, {SQL_INTEGER, "12abc", 12}, {SQL_INTEGER, "7.5", 7},
        {SQL_BIGINT, "7x", 7},  {SQL_BIGINT, "12abc", 12},  {SQL_BIGINT, "7.5", 7},
    };
    // Each C type the value is read into, with what it writes.
    const auto reads = [](const ColumnW& cell, long value, const Outcome& outcome) {
        SCOPED_TRACE("value " + std::to_string(value));
        Outcome o;
        EXPECT_EQ(ConvertTo<SQLINTEGER>(cell, SQL_C_SLONG, &o), value);
        EXPECT_EQ(o, outcome) << "SQL_C_SLONG";
        EXPECT_EQ(ConvertTo<SQLBIGINT>(cell, SQL_C_SBIGINT, &o), value);
        EXPECT_EQ(o, outcome) << "SQL_C_SBIGINT";
        EXPECT_EQ(ConvertTo<SQLSMALLINT>(cell, SQL_C_SSHORT, &o), value);
        EXPECT_EQ(o, outcome) << "SQL_C_SSHORT";
        EXPECT_EQ(ConvertTo<double>(cell, SQL_C_DOUBLE, &o), static_cast<double>(value));
        EXPECT_EQ(o, outcome) << "SQL_C_DOUBLE";
        char text[32] = {};
        SQLLEN indicator = 0;
        EXPECT_EQ(Convert(cell, SQL_C_CHAR, text, sizeof text, &indicator), outcome) << "SQL_C_CHAR";
        EXPECT_EQ(std::string(text), std::to_string(value));
        wchar_t wide[32] = {};
        EXPECT_EQ(Convert(cell, SQL_C_WCHAR, wide, sizeof wide, &indicator), outcome) << "SQL_C_WCHAR";
        EXPECT_EQ(std::wstring(wide), std::to_wstring(value));
    };
    ForEachLoadedCell(cases, [&](const auto& c, ColumnW& cell, bool inPlace) {
        ASSERT_TRUE(cell.is_set);
        EXPECT_EQ(cell.note, CellNote::kWarning);
        reads(cell, c.value, loss);
        Load(cell, "8", inPlace);
        reads(cell, 8, kOk);
        Load(cell, c.text, inPlace);
        reads(cell, c.value, loss);
        Load(cell, "9.000", inPlace);
        reads(cell, 9, kOk);
        Load(cell, c.text, inPlace);
        Load(cell, "abc", inPlace);
        SQLINTEGER untouched = -5;
        SQLLEN indicator = 0;
        EXPECT_EQ(Convert(cell, SQL_C_SLONG, &untouched, sizeof untouched, &indicator), Error("22018", kInvalid));
        Load(cell, c.text, inPlace);
        reads(cell, c.value, loss);
        // A reader marks a NULL without touching the rest of the cell.
        cell.is_set = false;
        EXPECT_EQ(Convert(cell, SQL_C_SLONG, &untouched, sizeof untouched, &indicator), kOk);
        EXPECT_EQ(indicator, SQL_NULL_DATA);
        Load(cell, "-8", inPlace);
        reads(cell, -8, kOk);
    });
}

// Every kind keeps the warning its load gave, on both roads of the load; a text cell takes any text
// whole and never warns.
TEST(ConversionAssignData, EveryKindKeepsTheWarningOfItsLoad) {
    const struct {
        SQLSMALLINT type;
        const char* text;
        bool warned;
    } cases[] = {
        {SQL_SMALLINT, "7x", true},
        {SQL_TINYINT, "-7.25", true},
        {SQL_TINYINT, "-7.00", false},
        {SQL_TYPE_TIME, "12:34:56.789", false},
        {SQL_TYPE_TIME, "12:34:56", false},
        {SQL_TYPE_DATE, "2024-01-15 10:11:12", true},
        {SQL_TYPE_DATE, "2024-01-15", false},
        {SQL_TYPE_TIMESTAMP, "2024-01-15 10:11:12.123456789", false},
        {SQL_INTERVAL_DAY_TO_SECOND, "1 02:03:04.1234567", true},
        {SQL_INTERVAL_DAY_TO_SECOND, "1 02:03:04.1234560", false},
        {SQL_VARCHAR, "7x", false},
        {SQL_DECIMAL, "7.5x", false},
    };
    ForEachLoadedCell(cases, [](const auto& c, ColumnW& cell, bool) {
        EXPECT_EQ(cell.note, c.warned ? CellNote::kWarning : CellNote::kNone);
        char text[64] = {};
        SQLLEN indicator = 0;
        EXPECT_EQ(Convert(cell, SQL_C_CHAR, text, sizeof text, &indicator),
                  c.warned ? Warning("01S07", kFraction) : kOk)
            << text;
    });
}

// One read gives one warning. A conversion that warns itself (a text cut after its point) gives its
// own warning (it tells what the buffer holds now: the read that delivers the whole value gives the
// kept one); a conversion that fails throws its error as for any cell.
TEST(ConversionAssignData, AConversionsOwnWarningOrErrorComesInPlaceOfTheKeptOne) {
    for (bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "in place" : "copied");
        ColumnW cell;
        BuildDataColumn(cell, SQL_BIGINT, false);
        Load(cell, "12abc", inPlace);
        unsigned char bytes[8];
        SQLLEN indicator = 0;
        // Its bytes into a buffer too short for them are out of range.
        EXPECT_EQ(Convert(cell, SQL_C_BINARY, bytes, 3, &indicator), Error("22003", kRange));
        EXPECT_EQ(indicator, 0);
        EXPECT_EQ(Convert(cell, SQL_C_BINARY, bytes, sizeof bytes, &indicator), Warning("01S07", kFraction));
        SQLBIGINT value = 0;
        std::memcpy(&value, bytes, sizeof value);
        EXPECT_EQ(value, 12);
        // A number's whole digits cut short are out of range.
        char text[8];
        EXPECT_EQ(Convert(cell, SQL_C_CHAR, text, 2, &indicator), Error("22003", kRange));
        EXPECT_EQ(Convert(cell, SQL_C_CHAR, text, sizeof text, &indicator), Warning("01S07", kFraction));
        EXPECT_EQ(std::string(text), "12");
        // An interval read with a loss, cut after its seconds into a short buffer: that cut's 01004.
        BuildDataColumn(cell, SQL_INTERVAL_DAY_TO_SECOND, false);
        Load(cell, "1 02:03:04.1234567", inPlace);
        char clock[24];
        const auto intervalText = [&](SQLLEN length) {
            ConversionContext context;
            context.source_type = SQL_INTERVAL_DAY_TO_SECOND;
            return Convert(cell, SQL_C_CHAR, clock, length, &indicator, &context);
        };
        EXPECT_EQ(intervalText(11), Warning("01004", kTruncation));
        EXPECT_EQ(std::string(clock), "1 02:03:04");
        EXPECT_EQ(indicator, 17);
        EXPECT_EQ(intervalText(10), Error("22003", kRange));
        EXPECT_EQ(intervalText(sizeof clock), Warning("01S07", kFraction));
        EXPECT_EQ(std::string(clock), "1 02:03:04.123456");
        BuildDataColumn(cell, SQL_BIGINT, false);
        Load(cell, "12abc", inPlace);
        unsigned char bit = 0x5A;
        EXPECT_EQ(Convert(cell, SQL_C_BIT, &bit, sizeof bit, &indicator), Error("22003", kRange));
        BuildDataColumn(cell, SQL_INTEGER, false);
        Load(cell, "300.5", inPlace);
        signed char tiny = 0;
        EXPECT_EQ(Convert(cell, SQL_C_STINYINT, &tiny, sizeof tiny, &indicator), Error("22003", kRange));
        EXPECT_EQ(ConvertTo<SQLINTEGER>(cell, SQL_C_SLONG), 300);
    }
}

TEST(ConversionAssignData, NullLeavesTheValue) {
    ColumnW cell = Built(SQL_INTEGER, "5");
    AssignData(cell, "not a number", false);
    EXPECT_FALSE(cell.is_set);
    EXPECT_EQ(cell.get<int>(), 5);
}

// Parameters ---------------------------------------------------------------

ExecutionParameter Parameter(SQLSMALLINT c_type, const void* buffer, SQLLEN* indicator, bool append = false,
                             ExecutionParameter parameter = {}) {
    if (!(append && parameter.is_set)) BuildDataColumn(parameter, c_type, true);  // later pieces accumulate
    ConversionContext context;
    context.source_type = c_type;
    context.buffer = const_cast<void*>(buffer);
    context.indicator = indicator;
    context.append = append;
    AssignSqlDataToColumn(parameter, context, 1);
    return parameter;
}

TEST(ConversionParameters, ValuesOfEachKind) {
    const int minus_seven = -7;
    auto p = Parameter(SQL_C_SLONG, &minus_seven, nullptr);
    EXPECT_EQ(p.get<int>(), -7);
    EXPECT_TRUE(p.is_set);

    SQLLEN nts = SQL_NTS;
    EXPECT_EQ(Parameter(SQL_C_CHAR, "abc", &nts).get<std::string>(), "abc");
    SQLLEN two = 2;
    EXPECT_EQ(Parameter(SQL_C_CHAR, "abc", &two).get<std::string>(), "ab");
    const ExecutionParameter first = Parameter(SQL_C_CHAR, "ab", &nts, true);
    EXPECT_EQ(Parameter(SQL_C_CHAR, "cd", &nts, true, first).get<std::string>(), "abcd");

    const unsigned char five = 5;
    EXPECT_EQ(Parameter(SQL_C_BIT, &five, nullptr).get<BooleanType>().value, 5);
    SQLLEN four = 4;
    EXPECT_EQ(Parameter(SQL_C_BINARY, "\x00\x01\x00\x02", &four).get<BinaryType>().bytes,
              std::string("\x00\x01\x00\x02", 4));

    tagSQL_INTERVAL_STRUCT interval{};
    interval.interval_type = SQL_IS_DAY_TO_SECOND;
    interval.interval_sign = SQL_TRUE;
    interval.intval.day_second = {1, 2, 3, 4, 5};
    const auto stored = Parameter(SQL_C_INTERVAL_DAY_TO_SECOND, &interval, nullptr).get<tagSQL_INTERVAL_STRUCT>();
    EXPECT_EQ(std::memcmp(&stored, &interval, sizeof interval), 0);

    const wchar_t wide[] = L"a\u00E9b";
    EXPECT_EQ(Parameter(SQL_C_WCHAR, wide, &nts).get<std::string>(),
              "a\xC3\xA9"
              "b");
    SQLLEN eight = 8;
    EXPECT_EQ(Parameter(SQL_C_WCHAR, wide, &eight).get<std::string>(), "a\xC3\xA9");

    const tagTIME_STRUCT time{1, 2, 3};
    const auto t = Parameter(SQL_C_TYPE_TIME, &time, nullptr).get<TimeType>();
    EXPECT_EQ(t.hour, 1);
    EXPECT_EQ(t.second, 3);
}

TEST(ConversionParameters, IntervalRecordsWithoutAKindOfTheirOwnBecomeText) {
    tagSQL_INTERVAL_STRUCT interval{};
    interval.interval_sign = SQL_TRUE;
    interval.intval.day_second = {3, 4, 5, 6, 250000};
    struct Case {
        SQLSMALLINT c_type;
        const char* text;
    };
    for (const Case& c :
         {Case{SQL_C_INTERVAL_DAY, "-3"}, Case{SQL_C_INTERVAL_SECOND, "-6.250000"},
          Case{SQL_C_INTERVAL_DAY_TO_MINUTE, "-3 04:05"}, Case{SQL_C_INTERVAL_HOUR_TO_SECOND, "-4:05:06.250000"}}) {
        EXPECT_EQ(Parameter(c.c_type, &interval, nullptr).get<std::string>(), c.text) << c.c_type;
    }
}

TEST(ConversionParameters, DefaultParameterCopiesNothing) {
    SQLLEN indicator = SQL_DEFAULT_PARAM;
    const int value = 9;
    const auto p = Parameter(SQL_C_SLONG, &value, &indicator);
    EXPECT_TRUE(p.is_set);
    EXPECT_EQ(p.get<int>(), 0);
}

TEST(ConversionParameters, UndefinedNegativeLengthIsRefused) {
    for (SQLLEN length : {SQLLEN{-4}, SQLLEN{-6}, SQLLEN{-99}}) {
        SQLLEN indicator = length;
        ExecutionParameter parameter;
        ConversionContext context;
        const Outcome o = Observe(context, [&] {
            Parameter(SQL_C_CHAR, "abc", &indicator);
            return 0;
        });
        EXPECT_EQ(o, Error("HY090", "Invalid string or buffer length")) << length;
    }
    SQLLEN null_data = SQL_NULL_DATA;
    EXPECT_FALSE(Parameter(SQL_C_CHAR, "abc", &null_data).is_set);
}

}  // namespace

// The same value and the same bytes, kind by kind (plain values compared as
// bytes, texts by content).
bool SameCell(const ColumnW& a, const ColumnW& b) {
    if (a.is_set != b.is_set || a.kind() != b.kind()) return false;
    return std::visit(
        [&b](const auto& wrapper) {
            using T = std::decay_t<decltype(wrapper.value)>;
            const T& other = std::get<ColumnWrapper<T>>(b.value).value;
            if constexpr (std::is_same_v<T, std::string>) {
                return wrapper.value == other;
            } else if constexpr (std::is_same_v<T, NumericType>) {
                return wrapper.value.text == other.text;
            } else if constexpr (std::is_same_v<T, BinaryType>) {
                return wrapper.value.bytes == other.bytes;
            } else {
                return std::memcmp(&wrapper.value, &other, sizeof(T)) == 0;
            }
        },
        a.value);
}

TEST(ConversionAssignData, InPlaceReadGivesTheCellOrErrorOfTheCopyingRead) {
    const SQLSMALLINT types[] = {SQL_BIGINT,         SQL_INTEGER,   SQL_SMALLINT,  SQL_TINYINT, SQL_DOUBLE,
                                 SQL_REAL,           SQL_DECIMAL,   SQL_VARCHAR,   SQL_BIT,     SQL_TYPE_DATE,
                                 SQL_TYPE_TIMESTAMP, SQL_TYPE_TIME, SQL_VARBINARY, SQL_GUID};
    const char* const texts[] = {
        "0",
        "-0",
        "7",
        "42",
        "-42",
        "+42",
        " 42",
        "42 ",
        "4.0",
        "4.00",
        "4.5",
        "7x",
        "12abc",
        "-7.25",
        "1.",
        "007",
        "999999999999999999",
        "-999999999999999999",
        "1000000000000000000",
        "9223372036854775807",
        "-9223372036854775808",
        "9223372036854775808",
        "-9223372036854775809",
        "12345678901234567890",
        "2147483647",
        "-2147483648",
        "2147483648",
        "-2147483649",
        "32768",
        "",
        "-",
        "--1",
        "abc",
        "1e3",
        ".5",
        "-.5",
        "5.",
        "1.5E+300",
        "1e999",
        "-1e999",
        "1e-400",
        "0x10",
        "inf",
        "nan",
        "3.4028236e38",
        "2024-02-29",
        "2024-13-01",
        "2024-1-01",
        "0000-01-01",
        "2024-01-01 12:34:56",
        "2024-01-01 12:34:56.123456",
        "2024-01-01 12:34:56.1234567891",
        "12:34:56.789",
        "12:34:56",
        " 2024-01-01 ",
        "2024-01-01T12:34:56",
        "2024-01-01 24:00:00",
        "2024-01-01 12:60:00",
        "2024-01-01 12:34:56.",
        "2024-01-01 12:34:56.12a",
        "2024-01-01 00:00:00",
        "true",
        "false",
        "t",
        "f",
        "12.50",
        "-0.001",
        "0123abcd-0000-1111-2222-333344445555",
        "ab cd",
    };
    for (const SQLSMALLINT type : types) {
        for (const char* text : texts) {
            SCOPED_TRACE(std::to_string(type) + " \"" + text + "\"");
            ColumnW copying;
            ColumnW inPlace;
            BuildDataColumn(copying, type, false);
            BuildDataColumn(inPlace, type, false);
            // A text the kind cannot take is kept in the cell and raised by its reads, a text read with a
            // loss keeps its warning.
            const Outcome expected = LoadOutcome(copying, [&] { AssignData(copying, std::string(text), true); });
            // The text as it lies in a received line: not followed by a NUL.
            const std::string line = std::string(text) + "\"}9";
            std::string scratch = "left over";
            const Outcome actual = LoadOutcome(inPlace, [&] {
                AssignServiceText(inPlace, std::string_view(line.data(), std::strlen(text)), scratch);
            });
            EXPECT_EQ(actual.rc, expected.rc);
            EXPECT_EQ(actual.state, expected.state);
            EXPECT_EQ(actual.message, expected.message);
            EXPECT_TRUE(SameCell(inPlace, copying));
        }
    }
}
