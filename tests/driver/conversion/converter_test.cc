// Cells, their NULL handling, the support matrix of the dispatch and the bytes of the C records
// written into application buffers.
#include "conversion/converter.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "conversion_support.h"
#include "support/hex.h"

namespace {

using quarry_test::Hex;

// A cell that no column type has been set up for counts as NULL, because is_set starts false. The
// context defaults matter to other tests: those that don't set a precision run with 38 digits and
// six fraction digits.
TEST(ConversionCell, DefaultCellIsNullShortAndContextDefaults) {
    ColumnW cell;
    EXPECT_EQ(cell.kind(), kShortKind);
    EXPECT_EQ(cell.get<short>(), 0);
    EXPECT_FALSE(cell.is_set);
    ConversionContext context;
    EXPECT_EQ(context.precision, 38);
    EXPECT_EQ(context.scale, 0);
    EXPECT_EQ(context.fraction_precision, 6);
}

// NULL is settled before the target type is looked at. Code 0 and SQL_C_INTERVAL_HOUR_TO_MINUTE,
// which a cell with a value refuses with 07006, succeed here, and the buffer keeps its text.
TEST(ConversionCell, NullConvertsToNullDataWhateverTheTarget) {
    ColumnW cell = Cell<double>(2.5);
    // The value 2.5 stays in the cell, so the flag alone must decide that it reads as NULL.
    cell.is_set = false;
    for (int c_type : {SQL_C_CHAR, SQL_C_SLONG, SQL_C_GUID, SQL_C_INTERVAL_HOUR_TO_MINUTE, 0}) {
        SQLLEN indicator = 0;
        char buffer[8] = "xxxxxxx";
        EXPECT_EQ(Convert(cell, static_cast<SQLSMALLINT>(c_type), buffer, sizeof buffer, &indicator), kOk) << c_type;
        EXPECT_EQ(indicator, SQL_NULL_DATA);
        EXPECT_STREQ(buffer, "xxxxxxx");
    }
    // Without an indicator there is no place to report SQL_NULL_DATA, so the conversion has to
    // fail instead of passing for an empty value.
    EXPECT_EQ(Convert(cell, SQL_C_CHAR, nullptr, 0, nullptr), Error("HY000", "Indicator pointer is null"));
}

// The size reported is that of the target, 4 bytes for SQL_C_LONG, not the 2 bytes of the short in
// the cell.
TEST(ConversionCell, NullBufferStillReportsTheSize) {
    SQLLEN indicator = 0;
    EXPECT_EQ(Convert(Cell<short>(7), SQL_C_LONG, nullptr, 0, &indicator), kOk);
    EXPECT_EQ(indicator, 4);
}

// Target families in the column order of the support matrix.
struct Family {
    const char* name;
    // Codes that must behave alike, such as SQL_C_DATE and SQL_C_TYPE_DATE, share one column of
    // the matrix.
    std::vector<SQLSMALLINT> codes;
    // The byte count the indicator must show after a successful conversion, and also after a
    // refused pair. The rows below refuse no variable-length family, so 0 is never compared with
    // an indicator.
    SQLLEN size;  // 0 for the variable-length families
};

// The position here is the index into the row strings of MatrixRows. A new family needs a new
// character at the same position in each row, or the test reads the string's terminator or beyond.
const std::array<Family, 20> kFamilies = {{
    {"CHR", {SQL_C_CHAR}, 0},
    {"WCH", {SQL_C_WCHAR}, 0},
    {"BIN", {SQL_C_BINARY}, 0},
    {"BIT", {SQL_C_BIT}, 1},
    {"S8", {SQL_C_STINYINT, SQL_C_TINYINT}, 1},
    {"U8", {SQL_C_UTINYINT}, 1},
    {"S16", {SQL_C_SSHORT, SQL_C_SHORT}, 2},
    {"U16", {SQL_C_USHORT}, 2},
    {"S32", {SQL_C_SLONG, SQL_C_LONG}, 4},
    {"U32", {SQL_C_ULONG}, 4},
    {"S64", {SQL_C_SBIGINT}, 8},
    {"U64", {SQL_C_UBIGINT}, 8},
    {"FLT", {SQL_C_FLOAT}, 4},
    {"DBL", {SQL_C_DOUBLE}, 8},
    {"NUM", {SQL_C_NUMERIC}, 19},
    {"DAT", {SQL_C_DATE, SQL_C_TYPE_DATE}, 6},
    {"TIM", {SQL_C_TIME, SQL_C_TYPE_TIME}, 6},
    {"TS", {SQL_C_TIMESTAMP, SQL_C_TYPE_TIMESTAMP}, 16},
    {"GUID", {SQL_C_GUID}, 16},
    {"IVL",
     {SQL_C_INTERVAL_YEAR, SQL_C_INTERVAL_MONTH, SQL_C_INTERVAL_DAY, SQL_C_INTERVAL_HOUR, SQL_C_INTERVAL_MINUTE,
      SQL_C_INTERVAL_SECOND, SQL_C_INTERVAL_YEAR_TO_MONTH, SQL_C_INTERVAL_DAY_TO_SECOND},
     28},
}};

// One sample cell per kind, and its row of the matrix (Y converted, X refused).
std::vector<std::pair<ColumnW, const char*>> MatrixRows() {
    // Starting from zeros leaves a valid interval of one day with its other fields 0.
    tagSQL_INTERVAL_STRUCT interval{};
    interval.interval_type = SQL_IS_DAY_TO_SECOND;
    interval.intval.day_second.day = 1;
    // The magnitude lies in val with the lowest byte first and sign 1 means positive, so this
    // record is the number 1.
    tagSQL_NUMERIC_STRUCT numeric{};
    numeric.precision = 5;
    numeric.sign = 1;
    numeric.val[0] = 1;
    // Shared by the ten plain number kinds: text, binary, bit, integer, floating and numeric
    // targets and intervals are accepted; dates, times, timestamps and GUIDs are not.
    const char* number_row = "YYYYYYYYYYYYYYYXXXXY";
    // The rows stand in the order of the kind numbers, which the matrix test checks against
    // cell.kind(). The number samples hold 1 because it fits even the narrowest target, SQL_C_BIT.
    return {
        {Cell<short>(1), number_row},
        {Cell<unsigned short>(1), number_row},
        {Cell<int>(1), number_row},
        {Cell<unsigned int>(1), number_row},
        {Cell<float>(1), number_row},
        {Cell<double>(1), number_row},
        {Cell<unsigned char>(1), number_row},
        {Cell<signed char>(1), number_row},
        {Cell<long>(1), number_row},
        {Cell<unsigned long>(1), number_row},
        {TextCell("1"), "YYYYYYYYYYYYYYYYYYYY"},
        {Cell(TimeType{1, 2, 3, 0}), "YYYXXXXXXXXXXXXXYYXX"},
        {Cell(tagDATE_STRUCT{2024, 1, 15}), "YYYXXXXXXXXXXXXYXYXX"},
        {Cell(numeric), "YYYYYYYYYYYYYYYXXXXX"},
        {Cell(tagTIMESTAMP_STRUCT{2024, 1, 15, 1, 2, 3, 0}), "YYYXXXXXXXXXXXXYYYXX"},
        {Cell(NumericType{"1"}), "YYYYYYYYYYYYYYYXXXXY"},
        {Cell(BooleanType{1}), "YYYYYYYYYYYYYYYXXXXY"},
        {Cell(BinaryType{"1"}), "YYYYYYYYYYYYYYYYYYYY"},
        {Cell(tagSQLGUID{1, 2, 3, {4}}), "YYYXXXXXXXXXXXXXXXYX"},
        {Cell(interval), "YYYXXXXXXXXXXXXXXXXY"},
    };
}

// Y says only that the pair has a conversion, not that the sample succeeds. An int into
// SQL_C_INTERVAL_YEAR_TO_MONTH ends in HY000 and still counts as Y, since the test rejects just
// 07006 there.
TEST(ConversionMatrix, EveryKindAgainstEveryAcceptedCType) {
    const auto rows = MatrixRows();
    // Together with the kind check in the loop, this makes a newly added kind fail until it has a
    // row of its own.
    ASSERT_EQ(rows.size(), std::size_t{kColumnKindCount});
    for (std::size_t kind = 0; kind < rows.size(); ++kind) {
        const ColumnW& cell = rows[kind].first;
        ASSERT_EQ(cell.kind(), kind);
        for (std::size_t f = 0; f < kFamilies.size(); ++f) {
            const bool supported = rows[kind].second[f] == 'Y';
            for (SQLSMALLINT code : kFamilies[f].codes) {
                alignas(16) unsigned char buffer[256];
                // The pattern makes a write by a refused conversion visible in the first byte.
                std::memset(buffer, 0xAB, sizeof buffer);
                // -77 is neither a size from the table nor SQL_NULL_DATA, so an indicator that was
                // never set can't pass for a result.
                SQLLEN indicator = -77;
                const Outcome o = Convert(cell, code, buffer, sizeof buffer, &indicator);
                const std::string where = "kind " + std::to_string(kind) + " to " + kFamilies[f].name + " (" +
                                          std::to_string(code) + "): " + o.state + " " + o.message;
                if (supported) {
                    EXPECT_NE(o.state, "07006") << where;
                    // A supported pair may still fail on its sample, and then the indicator isn't
                    // checked. Variable-length families are left out because their length depends
                    // on the value.
                    if (o.rc >= 0 && kFamilies[f].size != 0) {
                        EXPECT_EQ(indicator, kFamilies[f].size) << where;
                    }
                } else {
                    EXPECT_EQ(o, Error("07006", kUnsupported)) << where;
                    // The indicator already holds the target size; the buffer is untouched.
                    EXPECT_EQ(indicator, kFamilies[f].size) << where;
                    EXPECT_EQ(buffer[0], 0xAB) << where;
                }
            }
        }
    }
}

// Unlike a refused pair of known types, an unknown code has no target size, so the refusal comes
// before the indicator is set and -77 survives.
TEST(ConversionMatrix, CodesOutsideTheAcceptedSetAreRefusedWithoutWriting) {
    const SQLSMALLINT refused[] = {SQL_C_INTERVAL_DAY_TO_HOUR,
                                   SQL_C_INTERVAL_DAY_TO_MINUTE,
                                   SQL_C_INTERVAL_HOUR_TO_MINUTE,
                                   SQL_C_INTERVAL_HOUR_TO_SECOND,
                                   SQL_C_INTERVAL_MINUTE_TO_SECOND,
                                   SQL_C_DEFAULT,
                                   SQL_ARD_TYPE,
                                   0,
                                   3,
                                   12,
                                   -9};
    for (const auto& row : MatrixRows()) {
        for (SQLSMALLINT code : refused) {
            SQLLEN indicator = -77;
            unsigned char buffer[64] = {0xAB};
            EXPECT_EQ(Convert(row.first, code, buffer, sizeof buffer, &indicator), Error("07006", kUnsupported))
                << row.first.kind() << " " << code;
            EXPECT_EQ(indicator, -77);
            EXPECT_EQ(buffer[0], 0xAB);
        }
    }
}

// The source kind matters for SQL_C_BIT: a numeric record holding 5 becomes 1 with no warning,
// while an int holding 5 is out of range.
TEST(ConversionMatrix, BitAndNumericTargetsOfStructureAndBooleanCells) {
    tagSQL_NUMERIC_STRUCT five{};
    five.precision = 3;
    five.sign = 1;
    five.val[0] = 5;
    Outcome o;
    EXPECT_EQ(ConvertTo<unsigned char>(Cell(five), SQL_C_BIT, &o), 1);
    EXPECT_EQ(o, kOk);
    ConvertTo<unsigned char>(Cell<int>(5), SQL_C_BIT, &o);
    EXPECT_EQ(o, Error("22003", kRange));

    // The context is passed in so that it can be read afterwards: the conversion replaces its
    // default precision of 38 with 1, the precision of a boolean, matching the record.
    ConversionContext context;
    const auto numeric = ConvertTo<tagSQL_NUMERIC_STRUCT>(Cell(BooleanType{1}), SQL_C_NUMERIC, &o, &context);
    EXPECT_EQ(o, kOk);
    EXPECT_EQ(numeric.precision, 1);
    EXPECT_EQ(numeric.scale, 0);
    EXPECT_EQ(numeric.sign, 1);
    EXPECT_EQ(numeric.val[0], 1);
    EXPECT_EQ(context.precision, 1);
    EXPECT_EQ(context.scale, 0);
}

TEST(ConversionMatrix, RefusedPairLeavesTheIndicatorAtTheTargetSize) {
    SQLLEN indicator = 0;
    int value = 123;
    EXPECT_EQ(Convert(Cell(tagDATE_STRUCT{2024, 1, 2}), SQL_C_SLONG, &value, 4, &indicator),
              Error("07006", kUnsupported));
    EXPECT_EQ(indicator, 4);
    EXPECT_EQ(value, 123);
    // An int into SQL_C_ULONG goes through the range cell.
    EXPECT_EQ(Convert(Cell<int>(-1), SQL_C_ULONG, &value, 4, &indicator), Error("22003", kRange));
    EXPECT_EQ(indicator, 4);
}

// The bytes of C records -----------------------------------------------------

// Leaves a non-zero byte in the stack below the caller, where the next call's locals will lie: a
// record built without zeroing every byte then shows it.
[[gnu::noinline]] void SoilStack() {
    // volatile obliges the compiler to carry out the stores, which it could otherwise drop because
    // nothing reads the array.
    volatile unsigned char bytes[64 * 1024];
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = 0xA5;
}

// The memory image of a record of type T that starts from all-zero bytes and gets its fields from `fill`.
template <typename T, typename Fill>
std::string Image(Fill fill) {
    T record;
    // The memset clears padding as well as fields, which initializing the members would not
    // guarantee. The images are compared byte by byte, so padding counts.
    std::memset(static_cast<void*>(&record), 0, sizeof record);
    fill(record);
    return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

// Single-field types use the same pair of fields: 27 months of type SQL_IS_MONTH stand in month
// with year 0.
std::string YearMonth(SQLINTERVAL type, SQLUINTEGER year, SQLUINTEGER month, bool negative = false) {
    // Setting the fields one by one leaves the two padding bytes after the sign at zero.
    return Image<tagSQL_INTERVAL_STRUCT>([&](tagSQL_INTERVAL_STRUCT& r) {
        r.interval_type = type;
        r.interval_sign = negative ? SQL_TRUE : SQL_FALSE;
        r.intval.year_month.year = year;
        r.intval.year_month.month = month;
    });
}

// The fields run day, hour, minute, second, fraction. The fraction counts units of the context's
// fraction precision, so half a second at the default of 6 is 500000.
std::string DaySecond(SQLINTERVAL type, std::array<SQLUINTEGER, 5> fields, bool negative = false) {
    return Image<tagSQL_INTERVAL_STRUCT>([&](tagSQL_INTERVAL_STRUCT& r) {
        r.interval_type = type;
        r.interval_sign = negative ? SQL_TRUE : SQL_FALSE;
        r.intval.day_second = {fields[0], fields[1], fields[2], fields[3], fields[4]};
    });
}

// A cell as a result row holds it: built for the column's SQL type and filled from the service's text.
ColumnW ServiceCell(SQLSMALLINT type, const std::string& text) {
    ColumnW cell;
    // This must come before AssignData, which is given no type and depends on the kind the cell
    // already has.
    BuildDataColumn(cell, type, false);
    AssignData(cell, text, true);
    return cell;
}

// Every byte of a record the driver writes is defined: padding and, in an interval, the union's bytes
// past the fields of its type are zero, whatever the application's buffer and the driver's stack held.
TEST(ConversionRecord, EveryByteWrittenIsDefined) {
    struct Case {
        const char* what;
        ColumnW cell;
        SQLSMALLINT c_type;
        std::string expected;
    };
    // Some expected values are computed: "-2-3" as months is 2 * 12 + 3 = 27 with the sign set,
    // and "1 02:00:00" as hours is 24 + 2 = 26.
    const std::vector<Case> cases = {
        {"text to year-month", TextCell("2-3"), SQL_C_INTERVAL_YEAR_TO_MONTH, YearMonth(SQL_IS_YEAR_TO_MONTH, 2, 3)},
        {"text to month", TextCell("-2-3"), SQL_C_INTERVAL_MONTH, YearMonth(SQL_IS_MONTH, 0, 27, true)},
        {"text to day-second", TextCell("1 02:03:04.5"), SQL_C_INTERVAL_DAY_TO_SECOND,
         DaySecond(SQL_IS_DAY_TO_SECOND, {1, 2, 3, 4, 500000})},
        {"text to hour", TextCell("1 02:00:00"), SQL_C_INTERVAL_HOUR, DaySecond(SQL_IS_HOUR, {0, 26, 0, 0, 0})},
        {"number to year", Cell<int>(-7), SQL_C_INTERVAL_YEAR, YearMonth(SQL_IS_YEAR, 7, 0, true)},
        {"number to second", Cell<double>(1.25), SQL_C_INTERVAL_SECOND, DaySecond(SQL_IS_SECOND, {0, 0, 0, 1, 250000})},
        {"service year-month", ServiceCell(SQL_INTERVAL_YEAR_TO_MONTH, "5-1"), SQL_C_INTERVAL_YEAR_TO_MONTH,
         YearMonth(SQL_IS_YEAR_TO_MONTH, 5, 1)},
        {"service year-month as bytes", ServiceCell(SQL_INTERVAL_YEAR_TO_MONTH, "5-1"), SQL_C_BINARY,
         YearMonth(SQL_IS_YEAR_TO_MONTH, 5, 1)},
        {"service day-second", ServiceCell(SQL_INTERVAL_DAY_TO_SECOND, "3 04:05:06.000007"),
         SQL_C_INTERVAL_DAY_TO_SECOND, DaySecond(SQL_IS_DAY_TO_SECOND, {3, 4, 5, 6, 7})},
        {"text to numeric", TextCell("-1250"), SQL_C_NUMERIC, Image<tagSQL_NUMERIC_STRUCT>([](auto& r) {
             // The precision is the context's default, as Convert is called without a context of
             // its own.
             r.precision = 38;
             r.sign = 0;
             // 1250 is 0x04E2, stored lowest byte first; the minus is carried by sign 0 alone.
             r.val[0] = 0xE2;
             r.val[1] = 0x04;
         })},
        {"text to timestamp", TextCell("2024-01-15 12:34:56.5"), SQL_C_TYPE_TIMESTAMP,
         Image<tagTIMESTAMP_STRUCT>([](auto& r) { r = {2024, 1, 15, 12, 34, 56, 500000000}; })},
        {"text to date", TextCell("2024-01-15"), SQL_C_TYPE_DATE, Image<tagDATE_STRUCT>([](auto& r) {
             r = {2024, 1, 15};
         })},
        {"text to time", TextCell("12:34:56"), SQL_C_TYPE_TIME, Image<tagTIME_STRUCT>([](auto& r) {
             r = {12, 34, 56};
         })},
        {"text to GUID", TextCell("01234567-89ab-cdef-0123-456789abcdef"), SQL_C_GUID, Image<tagSQLGUID>([](auto& r) {
             r = {0x01234567, 0x89ab, 0xcdef, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
         })},
    };
    for (const Case& c : cases) {
        // The buffer has exactly the record's size and the same fill as SoilStack, so a byte left
        // unwritten or copied from stale stack shows up as a5.
        std::string buffer(c.expected.size(), '\xA5');
        SQLLEN indicator = 0;
        // This has to run right before Convert, as another call in between could overwrite the
        // soiled stack.
        SoilStack();
        const Outcome o = Convert(c.cell, c.c_type, &buffer[0], static_cast<SQLLEN>(buffer.size()), &indicator);
        EXPECT_EQ(o, kOk) << c.what;
        EXPECT_EQ(indicator, static_cast<SQLLEN>(c.expected.size())) << c.what;
        EXPECT_EQ(Hex(buffer.data(), buffer.size()), Hex(c.expected.data(), c.expected.size())) << c.what;
    }
}

}  // namespace
