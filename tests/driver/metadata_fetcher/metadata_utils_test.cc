// Service type mapping: names, sizes, descriptor defaults.
#include "metadata_fetcher/metadata_utils.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "conversion/converter.h"
#include "driver_constants.h"
#include "sql_exception.h"

namespace {

// Checks how a service type text such as "decimal(10,2)" becomes an ODBC type code, sizes,
// descriptor defaults and listing cells. The parameterised test follows the whole chain: strip the
// text to its bare name, map that to a SQL type, then feed type and full text to the precision and
// size functions. The remaining tests call single functions with codes or texts the chain does not
// reach, including those that must throw. The cell tests at the end need BuildDataColumn first,
// because setters write only into a cell of a matching kind.
struct ColumnCase {
    const char* text;
    // Handed to GetPrecScaleFromQuarryType only. The two "string" rows show its effect: 255 gives
    // precision 255, and 1000 gives 1000.
    int32_t S;
    // Becomes the precision of array, map, struct and row types: "row(a integer, b varchar)" with
    // 100 gives 100, whatever lengths stand inside the brackets.
    int32_t X;
    // Parameters and element types are dropped, but names of several words stay whole, as in
    // "timestamp with time zone".
    const char* bare;
    int16_t sqlType;
    int32_t precision;
    int32_t scale;
    int32_t columnSize;
    // A decimal needs its digits plus sign and point, so decimal(10,2) takes 12. When scale equals
    // precision a leading zero is added: decimal(4,4) takes 4 + 3 = 7. Character types count four
    // per character, and varbinary counts two per byte, 2 * 32767 = 65534.
    int32_t displaySize;
    // Equals the display size for decimals and plain character types, but fixed-size types use the
    // size of their C value, such as 8 for bigint and 16 for timestamp. The zoned types differ
    // again: "time with time zone" displays in 27 and needs 27 * 4 = 108.
    int32_t bufferLength;
};

// What the column listing and the result columns derive from a service type.
const ColumnCase kColumnCases[] = {
    {"decimal(10,2)", 255, 65535, "decimal", SQL_DECIMAL, 10, 2, 10, 12, 12},
    {"decimal(10, 2)", 255, 65535, "decimal", SQL_DECIMAL, 10, 2, 10, 12, 12},
    {"decimal( 10 ,2)", 255, 65535, "decimal", SQL_DECIMAL, 10, 2, 10, 12, 12},
    {"decimal(38,0)", 255, 65535, "decimal", SQL_DECIMAL, 38, 0, 38, 40, 40},
    {"decimal(4,4)", 255, 65535, "decimal", SQL_DECIMAL, 4, 4, 4, 7, 7},
    {"decimal(38,38)", 255, 65535, "decimal", SQL_DECIMAL, 38, 38, 38, 41, 41},
    {"varchar(20)", 255, 65535, "varchar", SQL_VARCHAR, 20, 0, 20, 80, 80},
    {"varchar", 255, 65535, "varchar", SQL_VARCHAR, 65535, 0, 65535, 262140, 262140},
    {"char(3)", 255, 65535, "char", SQL_CHAR, 3, 0, 3, 12, 12},
    {"char", 255, 65535, "char", SQL_CHAR, 1, 0, 1, 4, 4},
    {"string", 255, 65535, "string", SQL_VARCHAR, 255, 0, 255, 1020, 1020},
    {"string", 1000, 65535, "string", SQL_VARCHAR, 1000, 0, 1000, 4000, 4000},
    {"array<string>", 255, 65535, "array", SQL_VARCHAR, 65535, 0, 65535, 262140, 262140},
    {"array<map<string,int>>", 255, 4096, "array", SQL_VARCHAR, 4096, 0, 4096, 16384, 16384},
    {"map<string,int>", 255, 65535, "map", SQL_VARCHAR, 65535, 0, 65535, 262140, 262140},
    {"map(varchar, array<integer>)", 255, 4096, "map", SQL_VARCHAR, 4096, 0, 4096, 16384, 16384},
    {"struct<a:int>", 255, 65535, "struct", SQL_VARCHAR, 65535, 0, 65535, 262140, 262140},
    {"row(a integer, b varchar)", 255, 100, "row", SQL_VARCHAR, 100, 0, 100, 400, 400},
    {"timestamp(3)", 255, 65535, "timestamp", SQL_TYPE_TIMESTAMP, 12, 0, 32, 32, 16},
    {"timestamp", 255, 65535, "timestamp", SQL_TYPE_TIMESTAMP, 12, 0, 32, 32, 16},
    {"time", 255, 65535, "time", SQL_TYPE_TIME, 12, 0, 21, 21, 6},
    {"date", 255, 65535, "date", SQL_TYPE_DATE, 0, 0, 10, 10, 6},
    {"time with time zone", 255, 65535, "time with time zone", SQL_VARCHAR, 27, 0, 27, 27, 108},
    {"timestamp with time zone", 255, 65535, "timestamp with time zone", SQL_VARCHAR, 65, 0, 65, 65, 260},
    {"varbinary", 255, 65535, "varbinary", SQL_VARBINARY, 32767, 0, 32767, 65534, 32767},
    {"unknown", 255, 65535, "unknown", SQL_VARCHAR, 65535, 0, 65535, 262140, 262140},
    {"interval year to month", 255, 65535, "interval year to month", SQL_INTERVAL_YEAR_TO_MONTH, 13, 0, 13, 14, 28},
    {"interval day to second", 255, 65535, "interval day to second", SQL_INTERVAL_DAY_TO_SECOND, 23, 0, 23, 27, 28},
    {"int", 255, 65535, "int", SQL_INTEGER, 10, 0, 10, 11, 4},
    {"integer", 255, 65535, "integer", SQL_INTEGER, 10, 0, 10, 11, 4},
    {"smallint", 255, 65535, "smallint", SQL_SMALLINT, 5, 0, 5, 6, 2},
    {"tinyint", 255, 65535, "tinyint", SQL_TINYINT, 3, 0, 3, 4, 1},
    {"bigint", 255, 65535, "bigint", SQL_BIGINT, 19, 0, 19, 20, 8},
    {"float", 255, 65535, "float", SQL_REAL, 24, 0, 24, 15, 4},
    {"real", 255, 65535, "real", SQL_REAL, 24, 0, 24, 15, 4},
    {"double", 255, 65535, "double", SQL_DOUBLE, 53, 0, 53, 24, 8},
    {"boolean", 255, 65535, "boolean", SQL_BIT, 1, 0, 1, 1, 1},
    {"binary", 255, 65535, "binary", SQL_BINARY, 0, 0, 0, 0, 0},
};

// Adds no state of its own; it exists to give TEST_P a parameter type.
class ColumnTypeTest : public ::testing::TestWithParam<ColumnCase> {};

// The steps depend on each other: the bare name selects the type code, the code selects how
// precision and scale are found, and all of them enter the three size functions. A failure in an
// early expectation therefore tends to bring later ones with it.
TEST_P(ColumnTypeTest, DerivesTypeAndSizes) {
    const ColumnCase& c = GetParam();
    const std::string bare = RemoveOtherInfoFromType(c.text);
    EXPECT_EQ(bare, c.bare);
    const int16_t t = MapQuarryTypeToSqlType(bare);
    EXPECT_EQ(t, c.sqlType);
    // Takes the full text rather than the bare name, since the 10 and 2 of "decimal(10,2)" exist
    // only there.
    const auto [p, d] = GetPrecScaleFromQuarryType(t, c.text, c.S, c.X);
    EXPECT_EQ(p, c.precision);
    EXPECT_EQ(d, c.scale);
    EXPECT_EQ(GetColumnSize(t, c.text, p, d, c.X), c.columnSize);
    EXPECT_EQ(GetDisplaySize(t, c.text, p, d, c.X), c.displaySize);
    EXPECT_EQ(GetBufferLength(t, c.text, p, d, c.X), c.bufferLength);
}

// The generator must return unique names made of letters, digits and underscores, or GoogleTest
// rejects the suite.
INSTANTIATE_TEST_SUITE_P(ServiceTypes, ColumnTypeTest, ::testing::ValuesIn(kColumnCases),
                         [](const ::testing::TestParamInfo<ColumnCase>& info) {
                             std::string name;
                             for (const char* p = info.param.text; *p; ++p) {
                                 // The cast matters because std::isalnum has undefined behaviour
                                 // for negative char values.
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             // The index separates texts that occur twice or become equal after
                             // replacement. The two "string" rows end up as string_10 and
                             // string_11, and "decimal(10,2)" becomes decimal_10_2__0.
                             return name + "_" + std::to_string(info.index);
                         });

TEST(MetadataUtilsTest, UnknownServiceNamesAreInvalidDataType) {
    // Lookup is exact and case-sensitive. "varchar(10)" fails because parameters have to be
    // removed by RemoveOtherInfoFromType beforehand, and "interval year" fails although "interval
    // year to month" is known.
    for (const char* name : {"Integer", "VARCHAR", "varchar(10)", "interval year", ""}) {
        try {
            MapQuarryTypeToSqlType(name);
            ADD_FAILURE() << name;
        } catch (const SqlException& e) {
            EXPECT_STREQ(e.what(), "Invalid data type");
            EXPECT_EQ(e.getSqlState(), "HY000");
            EXPECT_EQ(e.getReturnCode(), SQL_ERROR);
        }
    }
}

// Two families of exception are involved. A text lacking the bracket or comma gives
// std::runtime_error, while a part that cannot be read as a number gives std::invalid_argument or
// std::out_of_range. The latter two derive from std::logic_error, so a handler for
// std::runtime_error does not catch them.
TEST(MetadataUtilsTest, MalformedDecimalTextsFail) {
    try {
        GetDecimalPrecScale("decimal");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Can not parse data type: decimal");
    }
    EXPECT_THROW(GetDecimalPrecScale("decimal(10)"), std::runtime_error);
    // The missing closing bracket is reported as std::invalid_argument, unlike the missing comma
    // above.
    EXPECT_THROW(GetDecimalPrecScale("decimal(10,2"), std::invalid_argument);
    EXPECT_THROW(GetDecimalPrecScale("decimal(x,2)"), std::invalid_argument);
    EXPECT_THROW(GetDecimalPrecScale("decimal(10,)"), std::invalid_argument);
    // The digits are well formed, but 99999999999 does not fit a 32-bit int.
    EXPECT_THROW(GetDecimalPrecScale("decimal(99999999999,2)"), std::out_of_range);
    // A leading sign is read as part of the number, and a negative precision is handed back, not
    // rejected.
    EXPECT_EQ(GetDecimalPrecScale("decimal(-1,+3)"), std::make_pair(-1, 3));
}

TEST(MetadataUtilsTest, SizeFunctionsRefuseTypesWithoutASize) {
    struct Case {
        int16_t t;
        // True means the function accepts the type code, false that it throws std::runtime_error.
        // The sets differ: SQL_GUID and SQL_INTERVAL_YEAR have a buffer length but neither a
        // column size nor a display size.
        bool column, display, buffer, maximum;
    };
    const Case cases[] = {
        {SQL_TYPE_TIME, true, true, true, false},
        {SQL_INTERVAL_YEAR, false, false, true, false},
        {SQL_GUID, false, false, true, false},
        {SQL_BINARY, true, true, true, false},
        {SQL_NUMERIC, false, false, false, false},
        {SQL_LONGVARCHAR, false, false, false, false},
        {SQL_INTERVAL_HOUR_TO_MINUTE, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        // The parameter is auto because each lambda passed in has its own closure type.
        auto check = [](bool ok, auto fn) {
            if (ok) {
                EXPECT_NO_THROW(fn());
            } else {
                EXPECT_THROW(fn(), std::runtime_error);
            }
        };
        check(c.column, [&] { return GetColumnSize(c.t, "x", 1, 0, 2); });
        check(c.display, [&] { return GetDisplaySize(c.t, "x", 1, 0, 2); });
        check(c.buffer, [&] { return GetBufferLength(c.t, "x", 1, 0, 2); });
        // The name "char" is valid for character codes, so the refusal here comes from the type
        // code.
        check(c.maximum, [&] { return GetMaximumTypeSize(c.t, "char", 1, 2); });
    }
    try {
        GetColumnSize(SQL_NUMERIC, "numeric", 1, 0, 2);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown data type: numeric");
    }
    try {
        GetBufferLength(SQL_NUMERIC, "numeric", 1, 0, 2);
    } catch (const std::runtime_error& e) {
        // The text has no space after the colon, while GetColumnSize puts one there; both are
        // compared exactly.
        EXPECT_STREQ(e.what(), "Unknown data type:numeric");
    }
}

// For the variable-length character codes the name decides the size: varchar is fixed at 65535,
// string takes the third argument, and array, map and struct take the fourth. Decimal ignores both
// arguments and gives 38.
TEST(MetadataUtilsTest, MaximumTypeSizeOfCharacterNames) {
    EXPECT_EQ(GetMaximumTypeSize(SQL_VARCHAR, "varchar", 255, 4096), 65535);
    EXPECT_EQ(GetMaximumTypeSize(SQL_VARCHAR, "string", 1000, 4096), 1000);
    for (const char* nested : {"array", "map", "struct"}) {
        EXPECT_EQ(GetMaximumTypeSize(SQL_WVARCHAR, nested, 255, 4096), 4096) << nested;
    }
    EXPECT_EQ(GetMaximumTypeSize(SQL_CHAR, "char", 255, 4096), 255);
    EXPECT_EQ(GetMaximumTypeSize(SQL_DECIMAL, "decimal", 255, 4096), 38);
    try {
        // A character code does not make up for a name that is not a character type.
        GetMaximumTypeSize(SQL_VARCHAR, "boolean", 255, 4096);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Not a character type: boolean");
    }
}

TEST(MetadataUtilsTest, ColumnPrecision) {
    // The result is 16 bits wide, so 40000 is capped at 32767; plain narrowing would typically
    // turn it into -25536.
    EXPECT_EQ(GetColumnPrecision(SQL_DECIMAL, 40000), 32767);
    EXPECT_EQ(GetColumnPrecision(SQL_DECIMAL, 10), 10);
    EXPECT_EQ(GetColumnPrecision(SQL_INTEGER, -5), -5);
    // Character and binary types report 0 whatever size is passed in.
    for (int16_t t : {SQL_VARCHAR, SQL_CHAR, SQL_WVARCHAR, SQL_VARBINARY, SQL_LONGVARBINARY}) {
        EXPECT_EQ(GetColumnPrecision(t, 255), 0) << t;
    }
}

// These functions see only the type code, so they return defaults that can differ from sizes
// derived from a service text. SQL_VARCHAR has length 0 here, whereas the text "varchar" gives
// 65535.
TEST(MetadataUtilsTest, DescriptorDefaultsBySqlType) {
    struct Case {
        int16_t t;
        int32_t length;
        int16_t precision;
        int32_t octet;
        int16_t cType;
        const char* name;
        // Only date, time and timestamp codes have a sub-code, 1, 2 and 3 in that order; other
        // types give 0.
        int16_t sub;
    };
    const Case cases[] = {
        {SQL_CHAR, 1, 1, 0, SQL_C_CHAR, "CHAR", 0},
        {SQL_VARCHAR, 0, 0, 0, SQL_C_CHAR, "VARCHAR", 0},
        {SQL_WVARCHAR, 0, 0, 0, SQL_C_WCHAR, "WVARCHAR", 0},
        {SQL_DECIMAL, 38, 38, 40, SQL_C_NUMERIC, "DECIMAL", 0},
        {SQL_INTEGER, 10, 0, 4, SQL_C_SLONG, "INTEGER", 0},
        {SQL_SMALLINT, 5, 0, 2, SQL_C_SHORT, "SMALLINT", 0},
        {SQL_FLOAT, 15, 53, 8, SQL_C_DOUBLE, "FLOAT", 0},
        {SQL_REAL, 7, 0, 4, SQL_C_FLOAT, "REAL", 0},
        {SQL_DATE, 10, 0, 6, SQL_C_TYPE_DATE, "DATE", 1},
        {SQL_TYPE_TIME, 0, 0, 6, SQL_C_TYPE_TIME, "TIME", 2},
        {SQL_TYPE_TIMESTAMP, 32, 6, 16, SQL_C_TYPE_TIMESTAMP, "TIMESTAMP", 3},
        {SQL_TINYINT, 3, 0, 1, SQL_C_STINYINT, "TINYINT", 0},
        {SQL_BIGINT, 19, 0, 8, SQL_C_SBIGINT, "BIGINT", 0},
        {SQL_VARBINARY, 0, 0, 0, SQL_C_BINARY, "VARBINARY", 0},
        {SQL_GUID, 0, 0, 0, SQL_C_GUID, "GUID", 0},
        {SQL_INTERVAL_DAY_TO_SECOND, 0, 0, 0, SQL_C_INTERVAL_DAY_TO_SECOND, "UNKNOWN", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        EXPECT_EQ(GetSqlTypeDescLength(c.t), c.length);
        EXPECT_EQ(GetSqlTypeDescPrecision(c.t), c.precision);
        EXPECT_EQ(GetSqlTypeDescScale(c.t), 0);
        EXPECT_EQ(GetSqlTypeOctetLength(c.t), c.octet);
        EXPECT_EQ(GetDefaultCTypeFromSqlType(c.t), c.cType);
        EXPECT_EQ(GetSqlTypeName(c.t), c.name);
        EXPECT_EQ(GetDateTimeSubCode(c.t), c.sub);
    }
    // A code without a default C type throws, but asking for its name does not: the name falls
    // back to UNKNOWN, as the day-to-second interval in the table also shows.
    EXPECT_THROW(GetDefaultCTypeFromSqlType(SQL_LONGVARBINARY), std::runtime_error);
    EXPECT_THROW(GetDefaultCTypeFromSqlType(1234), std::runtime_error);
    EXPECT_EQ(GetSqlTypeName(SQL_LONGVARBINARY), SQL_TYPES::UNKNOWN);
    EXPECT_EQ(GetSqlTypeName(SQL_CHAR), SQL_TYPES::CHAR);
}

TEST(MetadataUtilsTest, VerboseTypesAndCharacterTypes) {
    // Date and timestamp codes of both ODBC versions become SQL_DATETIME;
    // the time codes keep their own value.
    const std::pair<int16_t, int16_t> verbose[] = {
        {SQL_DATETIME, SQL_DATETIME},       {SQL_TIMESTAMP, SQL_DATETIME}, {SQL_TYPE_DATE, SQL_DATETIME},
        {SQL_TYPE_TIMESTAMP, SQL_DATETIME}, {SQL_TIME, SQL_TIME},          {SQL_TYPE_TIME, SQL_TYPE_TIME},
        {SQL_VARCHAR, SQL_VARCHAR},         {SQL_C_SLONG, SQL_C_SLONG},
    };
    for (const auto& [t, expected] : verbose) EXPECT_EQ(GetVerboseType(t), expected) << t;
    // Narrow, wide and long variants all count as character types; the binary types below do not,
    // even though they too have variable length.
    for (int16_t t : {SQL_CHAR, SQL_VARCHAR, SQL_LONGVARCHAR, SQL_WCHAR, SQL_WVARCHAR, SQL_WLONGVARCHAR}) {
        EXPECT_TRUE(IsCharacterType(t)) << t;
    }
    for (int16_t t : {SQL_BINARY, SQL_VARBINARY, SQL_INTEGER, SQL_TYPE_DATE, SQL_GUID}) {
        EXPECT_FALSE(IsCharacterType(t)) << t;
    }
}

TEST(MetadataUtilsTest, CTypeLengths) {
    struct Case {
        int16_t c;
        // Expected result when 77 is passed as the second argument. The first three C types have
        // no fixed size and return it unchanged; the others ignore it, so SQL_C_SLONG gives 4 and
        // SQL_C_NUMERIC gives 19.
        int64_t buffer;
        int32_t length;
        int16_t precision;
    };
    const Case cases[] = {
        {SQL_C_CHAR, 77, 1, 1},      {SQL_C_WCHAR, 77, 0, 0},          {SQL_C_BINARY, 77, 0, 0},
        {SQL_C_NUMERIC, 19, 38, 38}, {SQL_C_SLONG, 4, 0, 0},           {SQL_C_FLOAT, 4, 24, 24},
        {SQL_C_USHORT, 2, 0, 0},     {SQL_C_DOUBLE, 8, 53, 53},        {SQL_C_UBIGINT, 8, 0, 0},
        {SQL_C_UTINYINT, 1, 0, 0},   {SQL_C_GUID, 16, 0, 0},           {-3, 32767, 0, 0},
        {SQL_C_TYPE_DATE, 6, 0, 0},  {SQL_C_TYPE_TIMESTAMP, 16, 0, 6}, {SQL_C_INTERVAL_MONTH, 28, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.c);
        EXPECT_EQ(GetBufferLenghtForCType(c.c, 77), c.buffer);
        EXPECT_EQ(GetCtypeDescLengthDefault(c.c), c.length);
        EXPECT_EQ(GetCtypeDescPrecision(c.c), c.precision);
    }
    // Interval support is per code: SQL_C_INTERVAL_MONTH gives 28 above, while this one throws
    // just like an unknown number.
    EXPECT_THROW(GetBufferLenghtForCType(SQL_C_INTERVAL_HOUR_TO_MINUTE, 1), std::runtime_error);
    EXPECT_THROW(GetBufferLenghtForCType(1234, 1), std::runtime_error);
}

TEST(MetadataUtilsTest, ServiceNameOfSqlType) {
    // Going back from a code is not an exact inverse: both "real" and "float" map to SQL_REAL, and
    // only "float" comes back. The wide character code likewise yields plain "char".
    EXPECT_EQ(GetNotVarcharQuarryTypeFromSqlType(SQL_REAL), "float");
    EXPECT_EQ(GetNotVarcharQuarryTypeFromSqlType(SQL_WCHAR), "char");
    EXPECT_EQ(GetNotVarcharQuarryTypeFromSqlType(SQL_DATE), "date");
    EXPECT_EQ(GetNotVarcharQuarryTypeFromSqlType(SQL_TYPE_TIMESTAMP), "timestamp");
    EXPECT_EQ(GetNotVarcharQuarryTypeFromSqlType(SQL_INTERVAL_MINUTE), "interval minute");
    try {
        GetNotVarcharQuarryTypeFromSqlType(SQL_FLOAT);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        // The caller passes no type name, so the message carries the numeric code; SQL_FLOAT is 6.
        EXPECT_STREQ(e.what(), "Unknown data type: 6");
    }
    EXPECT_THROW(GetNotVarcharQuarryTypeFromSqlType(SQL_VARCHAR), std::runtime_error);
}

// Each cell is reused for several types in turn, which shows that a setter also clears a value
// left by the previous call when the attribute does not apply.
TEST(MetadataUtilsTest, AttributeCellsOfAColumnListing) {
    ColumnW digits, radix, octets;
    // Fixes the kind of value the cell holds, so the later get<short>() and get<int>() calls must
    // match the types given here.
    BuildDataColumn(digits, SQL_SMALLINT, false);
    BuildDataColumn(radix, SQL_INTEGER, false);
    BuildDataColumn(octets, SQL_INTEGER, false);

    SetDecimalDigits(digits, SQL_DECIMAL, "decimal(10,2)", 10, 2);
    EXPECT_TRUE(digits.is_set);
    EXPECT_EQ(digits.get<short>(), 2);
    // Timestamps report 3 although the scale argument is 0, so the value does not come from that
    // argument.
    SetDecimalDigits(digits, SQL_TYPE_TIMESTAMP, "timestamp(3)", 12, 0);
    EXPECT_EQ(digits.get<short>(), 3);
    SetDecimalDigits(digits, SQL_TYPE_TIME, "time", 12, 0);
    EXPECT_FALSE(digits.is_set);
    // Integer types have a real scale of 0, which is different from the NULL that time received
    // just before.
    SetDecimalDigits(digits, SQL_BIGINT, "bigint", 19, 0);
    EXPECT_TRUE(digits.is_set);
    EXPECT_EQ(digits.get<short>(), 0);

    // Decimal precision counts decimal digits, double precision counts bits (53), and character
    // types have no radix, so the cell becomes NULL.
    SetNumPrecRadix(radix, SQL_DECIMAL);
    EXPECT_EQ(radix.get<int>(), 10);
    SetNumPrecRadix(radix, SQL_DOUBLE);
    EXPECT_EQ(radix.get<int>(), 2);
    SetNumPrecRadix(radix, SQL_VARCHAR);
    EXPECT_FALSE(radix.is_set);

    // The last argument is stored as it is: 80 bytes for 20 characters. For a non-character type
    // it is ignored and the cell is cleared.
    SetCharOctetLength(octets, SQL_VARCHAR, "varchar(20)", 80);
    EXPECT_TRUE(octets.is_set);
    EXPECT_EQ(octets.get<int>(), 80);
    SetCharOctetLength(octets, SQL_INTEGER, "integer", 10);
    EXPECT_FALSE(octets.is_set);

    ColumnW sub;
    BuildDataColumn(sub, SQL_SMALLINT, false);
    // The sub-code is written only when the last argument is SQL_DATETIME. With the concise code
    // in that place, as in the next call, the cell becomes NULL.
    SetDateTimeSub(sub, SQL_TYPE_DATE, SQL_DATETIME);
    EXPECT_EQ(sub.get<short>(), SQL_CODE_DATE);
    SetDateTimeSub(sub, SQL_TYPE_DATE, SQL_TYPE_DATE);
    EXPECT_FALSE(sub.is_set);
}

TEST(MetadataUtilsTest, AssignDataDirectlyKeepsTheCellKind) {
    ColumnW number, text;
    BuildDataColumn(number, SQL_BIGINT, false);
    BuildDataColumn(text, SQL_CHAR, false);
    // An int goes into a cell built for SQL_BIGINT and is stored as long; the kind follows the
    // cell, not the argument.
    AssignDataDirectly(number, -5);
    EXPECT_EQ(number.kind(), static_cast<size_t>(kLongKind));
    EXPECT_EQ(number.get<long>(), -5);
    AssignDataDirectly(text, std::string("abc"));
    EXPECT_EQ(text.get<std::string>(), "abc");

    // The unary plus converts each captureless lambda to a function pointer. Without it the two
    // closures would have different types and the braced list could not be deduced. One writes
    // text into the numeric cell, the other a number into the text cell.
    for (auto assign : {+[](ColumnW&numeric, ColumnW&) { SetLiteralPrefix(numeric, SQL_VARCHAR); },
                        +[](ColumnW&, ColumnW&textual) { SetNumPrecRadix(textual, SQL_INTEGER); }}) {
        try {
            assign(number, text);
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to assign data, data types do not match!");
        }
    }
    ColumnW date;
    // A date cell does not take a plain integer either.
    BuildDataColumn(date, SQL_TYPE_DATE, false);
    EXPECT_THROW(AssignDataDirectly(date, 1), std::runtime_error);
}

}  // namespace
