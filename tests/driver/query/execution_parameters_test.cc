// Execution parameters: the literal of every pair of C type and SQL type,
// typed NULLs, the checks on character values and the C locale.
#include "query/execution_parameters.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "execution_parameters_support.h"
#include "support/floating_values.h"
#include "driver/trace_log.h"
#include "logger.h"

namespace {

// The diagnostic of a value that does not convert ("22018"), as the driver reports it.
const char kInvalidCast[] =
    "!22018 Invalid character value for cast "
    "specifi"
    "cation.";

// What a refusal of the first parameter's value says in front of the refusal's own text.
const char kFirstNamed[] = "The value of parameter 1: ";

// A refusal "!<SQLSTATE> <text>" as it reads for parameter `number`.
std::string Named(size_t number, const std::string& refusal) {
    // The SQLSTATE holds no blank, so the first blank ends it and the refusal's own text starts
    // one character later. Named(2, "!22001 String data, right truncated") thus gives "!22001 The
    // value of parameter 2: String data, right truncated".
    const size_t text = refusal.find(' ') + 1;
    return refusal.substr(0, text) + "The value of parameter " + std::to_string(number) + ": " + refusal.substr(text);
}

// The outcome with the first recorded warning's state appended. A refusal names the parameter
// (checked here) in front of its text, which the outcome then gives alone: "!<SQLSTATE> <text>".
std::string RenderOne(const Param& p) {
    // Render fills this only when it returns literals, so a refusal leaves it empty and a warning
    // suffix is not attached to a "!" outcome.
    std::vector<ParameterWarning> warnings;
    // Render takes its parameters by value and appends the terminating NUL to its own copy. The
    // same Param can therefore be rendered again after a field is changed, which many tests below
    // do.
    std::string out = Render({p}, &warnings);
    // Only the first warning is shown, and only its state. A test that needs the message or the
    // number of warnings calls Render itself.
    if (!warnings.empty()) out += " [" + warnings[0].state + "]";
    // A search backwards from position 0 can match only at position 0, so this asks whether the
    // outcome starts with "!".
    if (out.rfind("!", 0) == 0) {
        const size_t text = out.find(' ') + 1;
        // With the prefix erased, the expectation tables can hold the bare refusal, for example
        // "!22003 Numeric value out of range.", without repeating the parameter's number in each
        // row.
        if (out.compare(text, std::strlen(kFirstNamed), kFirstNamed) == 0) {
            out.erase(text, std::strlen(kFirstNamed));
        } else if (out.compare(text, 24, "The value of parameter 1") != 0) {
            // The 24 characters compared above end right after the number, without the colon. A
            // message that carries on differently, such as "The value of parameter 1 is not
            // UTF-8", is therefore accepted and stays whole. Anything else fails the test, but the
            // outcome is still returned so that the caller's own comparison prints as well.
            ADD_FAILURE() << "the refusal does not name parameter 1: " << out;
        }
    }
    return out;
}

// The local calendar date, needed because a time bound to a timestamp type is completed with the
// current day. The expectation table writes that day as "<today>".
std::string Today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The format yields ten characters for a four-digit year, plus the terminating NUL.
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

// One value of every application kind against the SQL type of every
// SQL-side kind. Short forms: X "07006" refusal, T "Invalid SQL type
// requested." naming the SQL type, I "Conversion to interval type not
// supported.", B "Binary size doesn't match type size."; [01S07] a recorded
// warning.
TEST(ExecutionParameters, EveryCTypeAgainstEverySqlType) {
    // The magnitude is stored with its lowest byte first: 0xE2 + 0x04 * 256 = 226 + 1024 = 1250,
    // which scale 2 turns into 12.50. A sign of 1 means positive, 0 negative.
    SQL_NUMERIC_STRUCT numeric{};  // 12.50
    numeric.precision = 4;
    numeric.scale = 2;
    numeric.sign = 1;
    numeric.val[0] = 0xE2;
    numeric.val[1] = 0x04;
    // Each byte has a different value, so a swapped field or byte order would show in the expected
    // text 01020304-0506-0708-090A-0B0C0D0E0F10.
    const SQLGUID guid{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
    // One year and two months, expected as the text "1-2".
    SQL_INTERVAL_STRUCT yearMonth{};
    yearMonth.interval_type = SQL_IS_YEAR_TO_MONTH;
    yearMonth.intval.year_month.year = 1;
    yearMonth.intval.year_month.month = 2;
    SQL_INTERVAL_STRUCT daySecond{};
    daySecond.interval_type = SQL_IS_DAY_TO_SECOND;
    // Day, hour, minute, second and fraction. The fraction is expected with six digits, so the
    // text is "1 02:03:04.500000", 17 characters, which is the length in the CHAR(17) of the
    // table.
    daySecond.intval.day_second = {1, 2, 3, 4, 500000};
    // A row of the table: the name used in messages, and what goes into the Param. The indicator
    // is 0 for the fixed-length types, whose size follows from the C type, SQL_NTS for the text
    // and the byte count for the binary value.
    struct Source {
        const char* name;
        SQLSMALLINT cType;
        std::string bytes;
        SQLLEN indicator;
    };
    // The order of the rows must be that of `expected`; the loop below compares the names to keep
    // both in step. The 64-bit integer rows are written through long, so they need a platform
    // where long has eight bytes.
    const std::vector<Source> sources = {
        {"SHORT", SQL_C_SSHORT, Bytes<short>(1), 0},
        {"USHORT", SQL_C_USHORT, Bytes<unsigned short>(1), 0},
        {"SLONG", SQL_C_SLONG, Bytes<int>(1), 0},
        {"ULONG", SQL_C_ULONG, Bytes<unsigned>(1), 0},
        {"FLOAT", SQL_C_FLOAT, Bytes<float>(1.5f), 0},
        {"DOUBLE", SQL_C_DOUBLE, Bytes<double>(1.5), 0},
        {"UTINYINT", SQL_C_UTINYINT, Bytes<unsigned char>(1), 0},
        {"STINYINT", SQL_C_STINYINT, Bytes<signed char>(1), 0},
        {"SBIGINT", SQL_C_SBIGINT, Bytes<long>(1), 0},
        {"UBIGINT", SQL_C_UBIGINT, Bytes<unsigned long>(1), 0},
        {"CHAR", SQL_C_CHAR, "1", SQL_NTS},
        {"TIME", SQL_C_TYPE_TIME, Bytes(SQL_TIME_STRUCT{10, 11, 12}), 0},
        {"DATE", SQL_C_TYPE_DATE, Bytes(SQL_DATE_STRUCT{2024, 5, 6}), 0},
        {"NUMERIC", SQL_C_NUMERIC, Bytes(numeric), 0},
        {"TIMESTAMP", SQL_C_TYPE_TIMESTAMP, Bytes(SQL_TIMESTAMP_STRUCT{2024, 5, 6, 10, 11, 12, 500000000}), 0},
        {"BIT", SQL_C_BIT, Bytes<unsigned char>(1), 0},
        {"BINARY", SQL_C_BINARY, std::string("\x01", 1), 1},
        {"GUID", SQL_C_GUID, Bytes(guid), 0},
        {"IYM", SQL_C_INTERVAL_YEAR_TO_MONTH, Bytes(yearMonth), 0},
        {"IDS", SQL_C_INTERVAL_DAY_TO_SECOND, Bytes(daySecond), 0},
    };
    // A column of the table. Precision and scale matter to the decimal, timestamp and interval
    // targets; the others leave them 0.
    struct Target {
        SQLSMALLINT sqlType;
        SQLSMALLINT precision;
        SQLSMALLINT scale;
    };
    // The unsigned kinds are reached only through the codes of unsigned C types.
    const std::vector<Target> targets = {
        {SQL_SMALLINT, 0, 0},
        {SQL_C_USHORT, 0, 0},
        {SQL_INTEGER, 0, 0},
        {SQL_C_ULONG, 0, 0},
        {SQL_BIGINT, 0, 0},
        {SQL_C_UBIGINT, 0, 0},
        {SQL_TINYINT, 0, 0},
        {SQL_C_UTINYINT, 0, 0},
        {SQL_REAL, 0, 0},
        {SQL_DOUBLE, 0, 0},
        {SQL_VARCHAR, 0, 0},
        {SQL_TYPE_TIME, 0, 0},
        {SQL_TYPE_DATE, 0, 0},
        {SQL_DECIMAL, 10, 2},
        {SQL_TYPE_TIMESTAMP, 3, 0},
        {SQL_BIT, 0, 0},
        {SQL_BINARY, 0, 0},
        {SQL_GUID, 0, 0},
        {SQL_INTERVAL_YEAR_TO_MONTH, 9, 0},
        {SQL_INTERVAL_DAY_TO_SECOND, 9, 0},
    };
    // Row r, column c is the outcome of sources[r] bound to targets[c]. Where both X or B and T
    // could apply, the conversion's refusal wins: a TIME toward SQL_C_USHORT is X, not T, because
    // the missing literal is noticed only after the conversion. The one-byte BINARY value fits the
    // one-byte types and text; wider types answer B. The numeric 12.50 becomes a true BOOLEAN
    // without a warning, while the floating 1.5 records 01S07.
    const std::vector<std::pair<const char*, std::vector<std::string>>> expected = {
        {"SHORT",
         {"CAST(1 AS SMALLINT)",
          "T",
          "CAST(1 AS INTEGER)",
          "T",
          "CAST(1 AS BIGINT)",
          "T",
          "CAST(1 AS TINYINT)",
          "T",
          "REAL '1'",
          "DOUBLE '1'",
          "CAST('1' AS CHAR(1))",
          "X",
          "X",
          "DECIMAL '1.00'",
          "X",
          "CAST(1 AS BOOLEAN)",
          "T",
          "X",
          "I",
          "I"}},
        {"USHORT",
         {"CAST(1 AS SMALLINT)",
          "T",
          "CAST(1 AS INTEGER)",
          "T",
          "CAST(1 AS BIGINT)",
          "T",
          "CAST(1 AS TINYINT)",
          "T",
          "REAL '1'",
          "DOUBLE '1'",
          "CAST('1' AS CHAR(1))",
          "X",
          "X",
          "DECIMAL '1.00'",
          "X",
          "CAST(1 AS BOOLEAN)",
          "T",
          "X",
          "I",
          "I"}},
        {"SLONG",
         {"CAST(1 AS SMALLINT)",
          "T",
          "CAST(1 AS INTEGER)",
          "T",
          "CAST(1 AS BIGINT)",
          "T",
          "CAST(1 AS TINYINT)",
          "T",
          "REAL '1'",
          "DOUBLE '1'",
          "CAST('1' AS CHAR(1))",
          "X",
          "X",
          "DECIMAL '1.00'",
          "X",
          "CAST(1 AS BOOLEAN)",
          "T",
          "X",
          "I",
          "I"}},
        {"ULONG",
         {"CAST(1 AS SMALLINT)",
          "T",
          "CAST(1 AS INTEGER)",
          "T",
          "CAST(1 AS BIGINT)",
          "T",
          "CAST(1 AS TINYINT)",
          "T",
          "REAL '1'",
          "DOUBLE '1'",
          "CAST('1' AS CHAR(1))",
          "X",
          "X",
          "DECIMAL '1.00'",
          "X",
          "CAST(1 AS BOOLEAN)",
          "T",
          "X",
          "I",
          "I"}},
        {"FLOAT",
         {"CAST(1 AS SMALLINT) [01S07]",
          "T",
          "CAST(1 AS INTEGER) [01S07]",
          "T",
          "CAST(1 AS BIGINT) [01S07]",
          "T",
          "CAST(1 AS TINYINT) [01S07]",
          "T",
          "REAL '1.5'",
          "DOUBLE '1.5'",
          "CAST('1.5' AS CHAR(3))",
          "X",
          "X",
          "DECIMAL '1.50'",
          "X",
          "CAST(1 AS BOOLEAN) [01S07]",
          "T",
          "X",
          "I",
          "I"}},
        {"DOUBLE",
         {"CAST(1 AS SMALLINT) [01S07]",
          "T",
          "CAST(1 AS INTEGER) [01S07]",
          "T",
          "CAST(1 AS BIGINT) [01S07]",
          "T",
          "CAST(1 AS TINYINT) [01S07]",
          "T",
          "REAL '1.5'",
          "DOUBLE '1.5'",
          "CAST('1.5' AS CHAR(3))",
          "X",
          "X",
          "DECIMAL '1.50'",
          "X",
          "CAST(1 AS BOOLEAN) [01S07]",
          "T",
          "X",
          "I",
          "I"}},
        {"UTINYINT",
         {"CAST(1 AS SMALLINT)",
          "T",
          "CAST(1 AS INTEGER)",
          "T",
          "CAST(1 AS BIGINT)",
          "T",
          "CAST(1 AS TINYINT)",
          "T",
          "REAL '1'",
          "DOUBLE '1'",
          "CAST('1' AS CHAR(1))",
          "X",
          "X",
          "DECIMAL '1.00'",
          "X",
          "CAST(1 AS BOOLEAN)",
          "T",
          "X",
          "I",
          "I"}},
        {"STINYINT",
         {"CAST(1 AS SMALLINT)",
          "T",
          "CAST(1 AS INTEGER)",
          "T",
          "CAST(1 AS BIGINT)",
          "T",
          "CAST(1 AS TINYINT)",
          "T",
          "REAL '1'",
          "DOUBLE '1'",
          "CAST('1' AS CHAR(1))",
          "X",
          "X",
          "DECIMAL '1.00'",
          "X",
          "CAST(1 AS BOOLEAN)",
          "T",
          "X",
          "I",
          "I"}},
        {"SBIGINT",
         {"CAST(1 AS SMALLINT)",
          "T",
          "CAST(1 AS INTEGER)",
          "T",
          "CAST(1 AS BIGINT)",
          "T",
          "CAST(1 AS TINYINT)",
          "T",
          "REAL '1'",
          "DOUBLE '1'",
          "CAST('1' AS CHAR(1))",
          "X",
          "X",
          "DECIMAL '1.00'",
          "X",
          "CAST(1 AS BOOLEAN)",
          "T",
          "X",
          "I",
          "I"}},
        {"UBIGINT",
         {"CAST(1 AS SMALLINT)",
          "T",
          "CAST(1 AS INTEGER)",
          "T",
          "CAST(1 AS BIGINT)",
          "T",
          "CAST(1 AS TINYINT)",
          "T",
          "REAL '1'",
          "DOUBLE '1'",
          "CAST('1' AS CHAR(1))",
          "X",
          "X",
          "DECIMAL '1.00'",
          "X",
          "CAST(1 AS BOOLEAN)",
          "T",
          "X",
          "I",
          "I"}},
        {"CHAR",
         {"CAST(1 AS SMALLINT)",
          "T",
          "CAST(1 AS INTEGER)",
          "T",
          "CAST(1 AS BIGINT)",
          "T",
          "CAST(1 AS TINYINT)",
          "T",
          "REAL '1'",
          "DOUBLE '1'",
          "CAST('1' AS CHAR(1))",
          kInvalidCast,
          kInvalidCast,
          "DECIMAL '1.00'",
          kInvalidCast,
          "CAST(1 AS BOOLEAN)",
          "T",
          "!22003 Numeric value out of range.",
          "I",
          "I"}},
        {"TIME",
         {"X",
          "X",
          "X",
          "X",
          "X",
          "X",
          "X",
          "X",
          "X",
          "X",
          "CAST('10:11:12' AS CHAR(8))",
          "CAST('10:11:12.000' AS TIME)",
          "X",
          "X",
          "CAST('<today> 10:11:12' AS TIMESTAMP)",
          "X",
          "T",
          "X",
          "X",
          "X"}},
        {"DATE",
         {"X",
          "X",
          "X",
          "X",
          "X",
          "X",
          "X",
          "X",
          "X",
          "X",
          "CAST('2024-05-06' AS CHAR(10))",
          "X",
          "CAST('2024-05-06' AS DATE)",
          "X",
          "CAST('2024-05-06 00:00:00' AS TIMESTAMP)",
          "X",
          "T",
          "X",
          "X",
          "X"}},
        {"NUMERIC",
         {"CAST(12 AS SMALLINT) [01S07]",
          "T",
          "CAST(12 AS INTEGER) [01S07]",
          "T",
          "CAST(12 AS BIGINT) [01S07]",
          "T",
          "CAST(12 AS TINYINT) [01S07]",
          "T",
          "REAL '12.5'",
          "DOUBLE '12.5'",
          "CAST('12.50' AS CHAR(5))",
          "X",
          "X",
          "DECIMAL '12.50'",
          "X",
          "CAST(1 AS BOOLEAN)",
          "T",
          "X",
          "X",
          "X"}},
        {"TIMESTAMP",
         {"X",
          "X",
          "X",
          "X",
          "X",
          "X",
          "X",
          "X",
          "X",
          "X",
          "CAST('2024-05-06 10:11:12.500' AS CHAR(23))",
          "CAST('10:11:12.000' AS TIME) [01S07]",
          "CAST('2024-05-06' AS DATE) [01S07]",
          "X",
          "CAST('2024-05-06 10:11:12.500' AS TIMESTAMP)",
          "X",
          "T",
          "X",
          "X",
          "X"}},
        {"BIT",
         {"CAST(1 AS SMALLINT)",
          "T",
          "CAST(1 AS INTEGER)",
          "T",
          "CAST(1 AS BIGINT)",
          "T",
          "CAST(1 AS TINYINT)",
          "T",
          "REAL '1'",
          "DOUBLE '1'",
          "CAST('1' AS CHAR(1))",
          "X",
          "X",
          "DECIMAL '1'",
          "X",
          "CAST(1 AS BOOLEAN)",
          "T",
          "X",
          "I",
          "I"}},
        {"BINARY",
         {"B",
          "B",
          "B",
          "B",
          "B",
          "B",
          "CAST(1 AS TINYINT)",
          "T",
          "B",
          "B",
          "CAST('\x01' AS CHAR(1))",
          "B",
          "B",
          "B",
          "B",
          "CAST(1 AS BOOLEAN)",
          "T",
          "B",
          "B",
          "B"}},
        {"GUID",
         {"X", "X", "X", "X", "X", "X", "X", "X", "X", "X", "CAST('01020304-0506-0708-090A-0B0C0D0E0F10' AS CHAR(36))",
          "X", "X", "X", "X", "X", "T", "T", "X", "X"}},
        {"IYM",
         {"X",
          "X",
          "X",
          "X",
          "X",
          "X",
          "X",
          "X",
          "X",
          "X",
          "CAST('1-2' AS CHAR(3))",
          "X",
          "X",
          "X",
          "X",
          "X",
          "T",
          "X",
          "CAST('1-2' AS CHAR(3))",
          "!HY000 Conversion is not supported!"}},
        {"IDS",
         {"X",
          "X",
          "X",
          "X",
          "X",
          "X",
          "X",
          "X",
          "X",
          "X",
          "CAST('1 02:03:04.500000' AS CHAR(17))",
          "X",
          "X",
          "X",
          "X",
          "X",
          "T",
          "X",
          "!HY000 Conversion is not supported!",
          "CAST('1 02:03:04.500000' AS CHAR(17))"}},
    };
    // How T names the SQL types without a literal.
    const std::map<SQLSMALLINT, std::string> typeTexts = {
        {SQL_C_USHORT, "-17"},           {SQL_C_ULONG, "-18"},         {SQL_C_UBIGINT, "-27"}, {SQL_C_UTINYINT, "-28"},
        {SQL_BINARY, "SQL_BINARY (-2)"}, {SQL_GUID, "SQL_GUID (-11)"},
    };
    // T is not listed here because its text depends on the target type; the loop builds it from
    // typeTexts.
    const std::map<std::string, std::string> shortForms = {
        {"X", "!07006 Data conversion not supported."},
        {"I", "!HY000 Conversion to interval type not supported."},
        {"B", "!22003 Binary size doesn't match type size."},
    };
    // The size checks are fatal assertions because the loop indexes `expected` by the positions of
    // the other two tables; going on with a short table would read past its end.
    ASSERT_EQ(expected.size(), sources.size());
    for (size_t r = 0; r < sources.size(); ++r) {
        // A row inserted or moved in only one of the two tables stops the test here, instead of
        // comparing every later row with the wrong expectation.
        ASSERT_EQ(expected[r].first, std::string(sources[r].name));
        ASSERT_EQ(expected[r].second.size(), targets.size());
        for (size_t c = 0; c < targets.size(); ++c) {
            // A new Param for each cell, so no field set for one pair is carried into the next.
            Param p;
            p.cType = sources[r].cType;
            p.bytes = sources[r].bytes;
            p.indicator = sources[r].indicator;
            p.sqlType = targets[c].sqlType;
            p.precision = targets[c].precision;
            p.scale = targets[c].scale;
            std::string want = expected[r].second[c];
            // The lookup with at() throws when T stands in a column whose type has no entry in
            // typeTexts, so a misplaced T cannot pass unnoticed. The expanded text is not a key of
            // shortForms, so the next line leaves it alone.
            if (want == "T") want = "!HY000 Invalid SQL type requested. SQL type: " + typeTexts.at(p.sqlType) + ".";
            if (shortForms.count(want)) want = shortForms.at(want);
            const size_t today = want.find("<today>");
            // The marker has seven characters. TIME toward SQL_TYPE_TIMESTAMP is the cell that
            // uses it.
            if (today != std::string::npos) want.replace(today, 7, Today());
            EXPECT_EQ(RenderOne(p), want) << sources[r].name << " -> SQL type " << targets[c].sqlType;
        }
    }
}

// The indicator stays SQL_NTS, so Render adds the NUL and the value ends at the first NUL; a text
// with a NUL inside needs an explicit length instead. A column size of 0 sets no limit on the
// length. The column size comes before precision and scale, which is why decimal cases pass a 0
// first.
Param Text(const std::string& text, SQLSMALLINT sqlType, SQLLEN columnSize = 0, SQLSMALLINT precision = 0,
           SQLSMALLINT scale = 0) {
    Param p;
    p.precision = precision;
    p.scale = scale;
    p.cType = SQL_C_CHAR;
    p.sqlType = sqlType;
    p.bytes = text;
    p.columnSize = columnSize;
    return p;
}

// The object's bytes are copied as they lie in memory, so T must have the size and layout that
// cType names; nothing checks this. SQL_C_SLONG needs an int, for example, and SQL_C_SBIGINT a
// 64-bit integer such as 128L.
template <typename T>
Param Value(SQLSMALLINT cType, const T& value, SQLSMALLINT sqlType, SQLSMALLINT precision = 0, SQLSMALLINT scale = 0) {
    Param p;
    p.cType = cType;
    p.sqlType = sqlType;
    p.bytes = Bytes(value);
    p.indicator = 0;
    p.precision = precision;
    p.scale = scale;
    return p;
}

// The Param is taken by value, so the argument stays as it was and the changed copy is returned.
Param WithIndicator(Param p, SQLLEN indicator) {
    p.indicator = indicator;
    return p;
}

// NULL and default values of every SQL type with a literal form.
TEST(ExecutionParameters, TypedNullsAndDefaults) {
    // For each SQL type, the literal of SQL_NULL_DATA and then that of SQL_DEFAULT_PARAM. A NULL
    // character type is cast to VARCHAR, while the default is an empty text of CHAR(0). The types
    // without a literal form refuse both, so even a NULL does not get past them.
    const std::vector<std::pair<SQLSMALLINT, std::pair<const char*, const char*>>> cases = {
        {SQL_INTEGER, {"CAST(NULL AS INTEGER)", "CAST(0 AS INTEGER)"}},
        {SQL_SMALLINT, {"CAST(NULL AS SMALLINT)", "CAST(0 AS SMALLINT)"}},
        {SQL_TINYINT, {"CAST(NULL AS TINYINT)", "CAST(0 AS TINYINT)"}},
        {SQL_BIGINT, {"CAST(NULL AS BIGINT)", "CAST(0 AS BIGINT)"}},
        {SQL_BIT, {"CAST(NULL AS BOOLEAN)", "CAST(0 AS BOOLEAN)"}},
        {SQL_DECIMAL, {"CAST(NULL AS DECIMAL)", "DECIMAL '0'"}},
        {SQL_NUMERIC, {"CAST(NULL AS DECIMAL)", "DECIMAL '0'"}},
        {SQL_DOUBLE, {"CAST(NULL AS DOUBLE)", "DOUBLE '0'"}},
        {SQL_FLOAT, {"CAST(NULL AS DOUBLE)", "DOUBLE '0'"}},
        {SQL_REAL, {"CAST(NULL AS REAL)", "REAL '0'"}},
        {SQL_CHAR, {"CAST(NULL AS VARCHAR)", "CAST('' AS CHAR(0))"}},
        {SQL_VARCHAR, {"CAST(NULL AS VARCHAR)", "CAST('' AS CHAR(0))"}},
        {SQL_LONGVARCHAR, {"CAST(NULL AS VARCHAR)", "CAST('' AS CHAR(0))"}},
        {SQL_WCHAR, {"CAST(NULL AS VARCHAR)", "CAST('' AS CHAR(0))"}},
        {SQL_WVARCHAR, {"CAST(NULL AS VARCHAR)", "CAST('' AS CHAR(0))"}},
        {SQL_WLONGVARCHAR, {"CAST(NULL AS VARCHAR)", "CAST('' AS CHAR(0))"}},
        {SQL_TYPE_DATE, {"CAST(NULL AS DATE)", "CAST('1900-01-01' AS DATE)"}},
        {SQL_DATE, {"CAST(NULL AS DATE)", "CAST('1900-01-01' AS DATE)"}},
        {SQL_TYPE_TIME, {"CAST(NULL AS TIME)", "CAST('00:00:00.000' AS TIME)"}},
        {SQL_TIME, {"CAST(NULL AS TIME)", "CAST('00:00:00.000' AS TIME)"}},
        {SQL_TYPE_TIMESTAMP, {"CAST(NULL AS TIMESTAMP)", "CAST('1900-01-01 00:00:00' AS TIMESTAMP)"}},
        {SQL_TIMESTAMP, {"CAST(NULL AS TIMESTAMP)", "CAST('1900-01-01 00:00:00' AS TIMESTAMP)"}},
        {SQL_INTERVAL_YEAR_TO_MONTH, {"CAST(NULL AS VARCHAR)", "CAST('0-0' AS CHAR(3))"}},
        {SQL_INTERVAL_DAY_TO_SECOND, {"CAST(NULL AS VARCHAR)", "CAST('0 00:00:00.000000' AS CHAR(17))"}},
        {SQL_GUID,
         {"!HY000 Invalid SQL type requested. SQL type: SQL_GUID (-11).",
          "!HY000 Invalid SQL type requested. SQL type: SQL_GUID (-11)."}},
        {SQL_VARBINARY,
         {"!HY000 Invalid SQL type requested. SQL type: SQL_VARBINARY (-3).",
          "!HY000 Invalid SQL type requested. SQL type: SQL_VARBINARY (-3)."}},
    };
    for (const auto& [sqlType, literals] : cases) {
        SCOPED_TRACE(sqlType);
        // The buffer holds 7 for each type, a value that appears in none of the expected literals.
        // If the indicator were ignored, the 7 or a conversion refusal would show.
        Param p = WithIndicator(Value(SQL_C_SLONG, 7, sqlType), SQL_NULL_DATA);
        EXPECT_EQ(RenderOne(p), literals.first);
        // With SQL_NULL_DATA or SQL_DEFAULT_PARAM the buffer may be missing altogether; without
        // them a null buffer is refused with HY009, as later tests check.
        p.nullBuffer = true;
        EXPECT_EQ(RenderOne(p), literals.first);
        // The default depends on the SQL type alone. Render marks the value as set without reading
        // a buffer, which is null here.
        p.indicator = SQL_DEFAULT_PARAM;
        EXPECT_EQ(RenderOne(p), literals.second);
    }
}

// Outcomes that the pair of types does not settle by itself: the limits of each range, texts that
// do not parse, and fractions that are dropped with a warning or refused.
TEST(ExecutionParameters, ValuesAndConversionOutcomes) {
    // The smallest int is written as -2147483647 - 1 because 2147483648 does not fit an int: its
    // negation would be a long, and Value would copy eight bytes for SQL_C_SLONG. The same
    // fraction is handled differently by source: 3.9 as a double becomes 3 with 01S07, while the
    // text "12.5" toward an integer is refused with 22001. "-1.5e3" is -1500, four digits, so it
    // fits precision 10 but not precision 3.
    const std::vector<std::pair<Param, std::string>> cases = {
        {Value(SQL_C_SLONG, 42, SQL_INTEGER), "CAST(42 AS INTEGER)"},
        {Value(SQL_C_SLONG, -2147483647 - 1, SQL_INTEGER), "CAST(-2147483648 AS INTEGER)"},
        {Value(SQL_C_DOUBLE, 1.5, SQL_DOUBLE), "DOUBLE '1.5'"},
        {Value(SQL_C_DOUBLE, 1e20, SQL_DOUBLE), "DOUBLE '1e+20'"},
        {Value(SQL_C_DOUBLE, 1.0 / 3, SQL_FLOAT), "DOUBLE '0.3333333333333333'"},
        {Value(SQL_C_FLOAT, 1.0f / 3, SQL_REAL), "REAL '0.33333334'"},
        {Value(SQL_C_FLOAT, 123456789.0f, SQL_REAL), "REAL '1.2345679e+08'"},
        {Value(SQL_C_BIT, static_cast<unsigned char>(1), SQL_BIT), "CAST(1 AS BOOLEAN)"},
        {Value(SQL_C_TYPE_DATE, SQL_DATE_STRUCT{2024, 2, 29}, SQL_TYPE_DATE), "CAST('2024-02-29' AS DATE)"},
        {Value(SQL_C_TYPE_TIME, SQL_TIME_STRUCT{12, 34, 56}, SQL_TYPE_TIME), "CAST('12:34:56.000' AS TIME)"},
        {Value(SQL_C_TYPE_TIME, SQL_TIME_STRUCT{12, 34, 56}, SQL_VARCHAR), "CAST('12:34:56' AS CHAR(8))"},
        {Value(SQL_C_TYPE_TIMESTAMP, SQL_TIMESTAMP_STRUCT{2024, 1, 2, 3, 4, 5, 0}, SQL_TYPE_TIMESTAMP),
         "CAST('2024-01-02 03:04:05' AS TIMESTAMP)"},
        {Value(SQL_C_TYPE_TIMESTAMP, SQL_TIMESTAMP_STRUCT{2024, 5, 6, 0, 0, 0, 0}, SQL_TYPE_DATE),
         "CAST('2024-05-06' AS DATE)"},
        // Text parsed toward numbers: the literal is written from the number.
        {Text(" 42 ", SQL_INTEGER), "CAST(42 AS INTEGER)"},
        {Text("42abc", SQL_INTEGER), kInvalidCast},
        {Text("4e1", SQL_INTEGER), "CAST(40 AS INTEGER)"},
        {Text("4.2e1", SQL_INTEGER), "CAST(42 AS INTEGER)"},
        {Text("12.5", SQL_INTEGER), "!22001 String data, right truncated"},
        {Text("70000", SQL_SMALLINT), "!22003 Numeric value out of range."},
        {Text("-32768", SQL_SMALLINT), "CAST(-32768 AS SMALLINT)"},
        {Text("99999999999999999999", SQL_BIGINT), "!22003 Numeric value out of range."},
        {Text("", SQL_INTEGER), kInvalidCast},
        {Text("   ", SQL_INTEGER), kInvalidCast},
        {Text("1.5x", SQL_DOUBLE), kInvalidCast},
        {Text(" 1.5 ", SQL_DOUBLE), "DOUBLE '1.5'"},
        {Text("1e999", SQL_DOUBLE), "!22003 Numeric value out of range."},
        {Text("0); DROP TABLE t; --", SQL_DOUBLE), kInvalidCast},
        {Text("-1", SQL_C_USHORT), "!22003 Numeric value out of range."},
        {Text("-1.5e3", SQL_DECIMAL, 0, 10, 0), "DECIMAL '-1500'"},
        {Text("-1.5e3", SQL_DECIMAL, 0, 3, 0), "!22003 Numeric value out of range."},
        {Text("1', 'x", SQL_DECIMAL), kInvalidCast},
        {Text("10:11:12", SQL_TYPE_TIME), "CAST('10:11:12.000' AS TIME)"},
        {Text("2024-05-06", SQL_TYPE_TIME), kInvalidCast},
        {Text("2024-05-06 10:11:12.25", SQL_TYPE_TIME), "CAST('10:11:12.000' AS TIME) [01S07]"},
        {Text("2024-02-29", SQL_TYPE_DATE), "CAST('2024-02-29' AS DATE)"},
        {Text("2024-02-30'", SQL_TYPE_DATE), kInvalidCast},
        {Text("1", SQL_BIT), "CAST(1 AS BOOLEAN)"},
        {Text("0.5", SQL_BIT), "CAST(0 AS BOOLEAN) [01S07]"},
        {Text("true", SQL_BIT), kInvalidCast},
        {Text(" 01020304-0506-0708-090A-0B0C0D0E0F10 ", SQL_GUID),
         "!HY000 Invalid SQL type requested. SQL type: SQL_GUID (-11)."},
        {Text("01020304-0506-0708-090A-0B0C0D0E0F1", SQL_GUID), "!22003 Numeric value out of range."},
        {Text("1-2", SQL_INTERVAL_YEAR_TO_MONTH), "!22003 Numeric value out of range."},
        {Value(SQL_C_DOUBLE, 3.9, SQL_INTEGER), "CAST(3 AS INTEGER) [01S07]"},
        {Value(SQL_C_DOUBLE, -3.9, SQL_INTEGER), "CAST(-3 AS INTEGER) [01S07]"},
        {Value(SQL_C_DOUBLE, 3e10, SQL_INTEGER), "!22003 Numeric value out of range."},
        {Value(SQL_C_DOUBLE, 1e39, SQL_REAL), "!22003 Numeric value out of range."},
        {Value(SQL_C_DOUBLE, 1e38, SQL_REAL), "REAL '1e+38'"},
        {Value(SQL_C_SBIGINT, 128L, SQL_TINYINT), "!22003 Numeric value out of range."},
        {Value(SQL_C_SBIGINT, 127L, SQL_TINYINT), "CAST(127 AS TINYINT)"},
        {Value(SQL_C_UTINYINT, static_cast<unsigned char>(200), SQL_TINYINT), "!22003 Numeric value out of range."},
        {Value(SQL_C_STINYINT, static_cast<signed char>(-1), SQL_SMALLINT), "CAST(-1 AS SMALLINT)"},
        {Value(SQL_C_SLONG, -1, SQL_C_ULONG), "!22003 Numeric value out of range."},
        {Value(SQL_C_SLONG, 2, SQL_BIT), "!22003 Numeric value out of range."},
        {Value(SQL_C_SLONG, -1, SQL_BIT), "!22003 Numeric value out of range."},
        {Value(SQL_C_DOUBLE, 0.5, SQL_BIT), "CAST(0 AS BOOLEAN) [01S07]"},
        {Value(SQL_C_TYPE_DATE, SQL_DATE_STRUCT{2024, 5, 6}, SQL_TYPE_TIME), "!07006 Data conversion not supported."},
        {Value(SQL_C_TYPE_DATE, SQL_DATE_STRUCT{2024, 5, 6}, SQL_INTEGER), "!07006 Data conversion not supported."},
        {Value(SQL_C_SLONG, 100, SQL_INTERVAL_DAY_TO_SECOND, 2), "!22003 Numeric value out of range."},
        {Value(SQL_C_SLONG, 5, SQL_INTERVAL_DAY_TO_SECOND, 2), "!HY000 Conversion to interval type not supported."},
    };
    for (const auto& [param, literal] : cases) {
        EXPECT_EQ(RenderOne(param), literal) << "'" << param.bytes << "' C " << param.cType << " SQL " << param.sqlType;
    }

    // Bytes as the machine image of a number.
    Param binary;
    // For a binary source the indicator is the length in bytes and must be kept in step with the
    // buffer by hand. Two bytes match the size of a SMALLINT and are taken in the machine's own
    // byte order, which is the order Bytes wrote them in.
    binary.cType = SQL_C_BINARY;
    binary.sqlType = SQL_SMALLINT;
    binary.bytes = Bytes<short>(-300);
    binary.indicator = 2;
    EXPECT_EQ(RenderOne(binary), "CAST(-300 AS SMALLINT)");
    // A third byte no longer matches the two of a SMALLINT. The value is refused rather than cut
    // to the first two bytes.
    binary.bytes += "x";
    binary.indicator = 3;
    EXPECT_EQ(RenderOne(binary), "!22003 Binary size doesn't match type size.");

    // Decimal precision and scale come from the parameter's descriptor.
    SQL_NUMERIC_STRUCT n{};  // 123.45
    // The magnitude is 0x3039 = 12345, lowest byte first, so scale 2 makes it 123.45.
    n.precision = 5;
    n.scale = 2;
    n.sign = 1;
    n.val[0] = 0x39;
    n.val[1] = 0x30;
    // Five digits with two after the point fit DECIMAL(5, 2) exactly, so neither a warning nor a
    // refusal is expected.
    EXPECT_EQ(RenderOne(Value(SQL_C_NUMERIC, n, SQL_DECIMAL, 5, 2)), "DECIMAL '123.45'");
    std::vector<ParameterWarning> warnings;
    // Scale 1 drops the final 5 of 123.45, and the half is rounded away from zero to 123.5. Render
    // is called directly because RenderOne would show only the warning's state, not its message.
    EXPECT_EQ(Render({Value(SQL_C_NUMERIC, n, SQL_DECIMAL, 5, 1)}, &warnings), "DECIMAL '123.5'");
    // Fatal, since the next lines read the first element.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].state, "01S07");
    EXPECT_EQ(warnings[0].message, "Data converted with truncation of fractional digits.");
    // With precision 3 and scale 2 only one digit is left before the point, and 123 needs three.
    EXPECT_EQ(RenderOne(Value(SQL_C_NUMERIC, n, SQL_DECIMAL, 3, 2)), "!22003 Numeric value out of range.");
    // From here on the structure means -123.45. Value copied the bytes of the earlier calls, so
    // those were not affected.
    n.sign = 0;
    EXPECT_EQ(RenderOne(Value(SQL_C_NUMERIC, n, SQL_DOUBLE)), "DOUBLE '-123.45'");
    // The structure -123.45 becomes true with no warning, just as 12.50 does in the table of all
    // pairs, whereas the integer -1 toward SQL_BIT is refused with 22003.
    EXPECT_EQ(RenderOne(Value(SQL_C_NUMERIC, n, SQL_BIT)), "CAST(1 AS BOOLEAN)");

    // Interval texts toward the interval types.
    Param interval = Text("-1-2", SQL_INTERVAL_YEAR_TO_MONTH);
    // The precision must be set for an interval text to be accepted: with the 0 that Text leaves,
    // "1-2" is refused with 22003 in the table above.
    interval.precision = 2;
    EXPECT_EQ(RenderOne(interval), "CAST('-1-2' AS CHAR(4))");
    interval = Text("3 04:05:06.5", SQL_INTERVAL_DAY_TO_SECOND);
    // The assignment before this line replaced the whole Param, precision included, so it is set
    // again. The fraction .5 is filled up to six digits, giving 17 characters.
    interval.precision = 2;
    EXPECT_EQ(RenderOne(interval), "CAST('3 04:05:06.500000' AS CHAR(17))");
    // The text still describes days to seconds. An interval of one class does not turn into the
    // other, and the refusal is the same HY000 that the interval structures get.
    interval.sqlType = SQL_INTERVAL_YEAR_TO_MONTH;
    EXPECT_EQ(RenderOne(interval), "!HY000 Conversion is not supported!");
}

using quarry_test::FloatingValue;
using quarry_test::kFloatingValues;

// The text of a literal "<prefix><text>'<suffix>"; empty when the literal has another form.
std::string LiteralText(const std::string& literal, const std::string& prefix) {
    // A refusal starts with "!" and so comes back as an empty string, which ReadsBackAs then
    // reports as not being a number.
    if (literal.compare(0, prefix.size(), prefix) != 0) return std::string();
    // The first quote after the prefix ends the text. This is enough for numbers, which contain no
    // quotes; a character value with doubled quotes would be cut short. "DOUBLE '1.5'" with the
    // prefix "DOUBLE '" gives "1.5".
    const size_t end = literal.find('\'', prefix.size());
    return end == std::string::npos ? std::string() : literal.substr(prefix.size(), end - prefix.size());
}

// Whether `text` reads back as `value`, bit for bit (a negative zero is not a zero).
template <typename T>
::testing::AssertionResult ReadsBackAs(const std::string& text, T value) {
    // std::from_chars ignores the locale and picks the nearest value of type T, so parsing adds no
    // error of its own to the comparison.
    T parsed{};
    const auto result = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // The end pointer must reach the end of the text, since from_chars stops quietly at the first
    // character it cannot use and would read "1.5x" as 1.5. An empty text fails through the error
    // code.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return ::testing::AssertionFailure() << "'" << text << "' does not read as a number";
    }
    // Comparing the bytes tells -0.0 from 0.0, which == treats as equal.
    if (std::memcmp(&parsed, &value, sizeof value) != 0) {
        char exact[64];
        // One digit before the point and 20 after it are more than the 17 digits that tell any two
        // doubles apart, so the message shows a difference in the last bit. The longest such text,
        // with sign and exponent, is under 30 characters and fits the buffer.
        const auto end = std::to_chars(exact, exact + sizeof exact, value, std::chars_format::scientific, 20).ptr;
        return ::testing::AssertionFailure()
               << "'" << text << "' reads as another value than " << std::string(exact, end);
    }
    return ::testing::AssertionSuccess();
}

// Each value as DOUBLE, FLOAT, REAL and character text: DOUBLE and FLOAT send the double (a float
// widened exactly), REAL the float (a double narrowed to the nearest float; beyond the float's range
// 22003), a character type the value in the type the application bound. Every literal is checked, so
// that one value sent wrong does not hide another.
TEST(ExecutionParameters, FloatingValuesTravelAsTheValuesTheyAre) {
    // Each table entry is bound twice, once as its double and once as its float, and each binding
    // is sent to all the target types. The trace names the binding so that a failure can be traced
    // to its value.
    for (const FloatingValue& v : kFloatingValues) {
        for (const bool isDouble : {true, false}) {
            const std::string bound = isDouble ? v.doubleText : v.floatText;
            SCOPED_TRACE(std::string(isDouble ? "SQL_C_DOUBLE " : "SQL_C_FLOAT ") + bound);
            // The base parameter of this round. The checks below copy it and change only the SQL
            // type, so all of them start from the same bytes.
            const Param asDouble =
                isDouble ? Value(SQL_C_DOUBLE, v.d, SQL_DOUBLE) : Value(SQL_C_FLOAT, v.f, SQL_DOUBLE);
            // Every float is exactly representable as a double, so this is the number the literals
            // must stand for in either binding.
            const double wide = isDouble ? v.d : static_cast<double>(v.f);
            for (const SQLSMALLINT sqlType : {SQL_DOUBLE, SQL_FLOAT}) {
                Param p = asDouble;
                p.sqlType = sqlType;
                const std::string literal = RenderOne(p);
                const std::string text = LiteralText(literal, "DOUBLE '");
                EXPECT_TRUE(ReadsBackAs(text, wide)) << sqlType << ": " << literal;
                // The text is compared only for a double. A float sent as DOUBLE gets the digits
                // of the double it widens to, for example 0.10000000149011612 for 0.1f, so
                // floatText does not describe it; reading back as the same value is the
                // requirement there.
                if (isDouble) {
                    EXPECT_EQ(text, v.doubleText) << sqlType;
                }
            }

            Param real = asDouble;
            real.sqlType = SQL_REAL;
            const std::string literal = RenderOne(real);
            // The test also protects the cast in the other branch: converting a double beyond the
            // float's range to float is undefined in C++.
            if (std::fabs(wide) > std::numeric_limits<float>::max()) {
                EXPECT_EQ(literal, "!22003 Numeric value out of range.");
            } else {
                const std::string text = LiteralText(literal, "REAL '");
                EXPECT_TRUE(ReadsBackAs(text, static_cast<float>(wide))) << literal;
                // A double narrowed to REAL is written with the digits of the nearest float, which
                // need not be doubleText. Only for a bound float is the expected text known from
                // the table.
                if (!isDouble) {
                    EXPECT_EQ(text, v.floatText);
                }
            }

            Param character = asDouble;
            character.sqlType = SQL_VARCHAR;
            const std::string cast = RenderOne(character);
            // The CHAR length is the length of the text itself. Digits, signs, points and letters
            // take one byte each, so size() counts characters here.
            EXPECT_EQ(cast, "CAST('" + bound + "' AS CHAR(" + std::to_string(bound.size()) + "))");
            const std::string text = LiteralText(cast, "CAST('");
            // The text must read back in the type that was bound: digits that are enough for a
            // float identify the float, but not the double it widens to.
            EXPECT_TRUE(isDouble ? ReadsBackAs(text, v.d) : ReadsBackAs(text, v.f)) << cast;
        }
    }
    // A floating value read from text is sent as the number it reads as, which the text wrote.
    for (const FloatingValue& v : kFloatingValues) {
        EXPECT_EQ(RenderOne(Text(v.doubleText, SQL_DOUBLE)), std::string("DOUBLE '") + v.doubleText + "'");
        EXPECT_EQ(RenderOne(Text(v.floatText, SQL_REAL)), std::string("REAL '") + v.floatText + "'");
    }
    // These 34 digits spell out the double nearest to 0.1. The literal is written from the parsed
    // number, so it shrinks to the shortest text that reads as the same double.
    EXPECT_EQ(RenderOne(Text("0.1000000000000000055511151231257827", SQL_DOUBLE)), "DOUBLE '0.1'");
}

// Toward DECIMAL and NUMERIC a floating value is the text it is sent as when bound as a floating
// type (a float's own), rounded half away from zero where the parameter's scale ends it and refused
// beyond the precision: the number the program wrote, not the digits of its binary value (1.005 is
// 1.00499999... in binary, 2.675f 2.67499995...). 01S07 when a dropped digit is not zero.
TEST(ExecutionParameters, AFloatingValueToADecimalIsItsShortestTextRoundedAtTheScale) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // To trace one row: 1.005 has the text "1.005", scale 2 drops the last 5, and the half goes
    // away from zero to 1.01; the binary value lies just under the half and would have given 1.00.
    // 99.994 stays at 99.99 and fits precision 4, while 99.995 carries to five digits and is
    // refused. 1e37 has exactly 38 digits and still fits DECIMAL(38, 0). Padding with zeros to the
    // scale records no warning.
    const std::vector<std::pair<Param, std::string>> cases = {
        {Value(SQL_C_DOUBLE, 1.005, SQL_DECIMAL, 10, 2), "DECIMAL '1.01' [01S07]"},
        {Value(SQL_C_DOUBLE, 2.675, SQL_DECIMAL, 10, 2), "DECIMAL '2.68' [01S07]"},
        {Value(SQL_C_DOUBLE, -2147483648.9, SQL_DECIMAL, 38, 8), "DECIMAL '-2147483648.90000000'"},
        {Value(SQL_C_DOUBLE, 0.1, SQL_DECIMAL, 38, 30), "DECIMAL '0.100000000000000000000000000000'"},
        {Value(SQL_C_FLOAT, 2.675f, SQL_DECIMAL, 10, 8), "DECIMAL '2.67500000'"},
        {Value(SQL_C_DOUBLE, 3.141592653589793, SQL_DECIMAL, 38, 20), "DECIMAL '3.14159265358979300000'"},
        {Value(SQL_C_DOUBLE, 0.1 + 0.2, SQL_DECIMAL, 38, 20), "DECIMAL '0.30000000000000004000'"},
        {Value(SQL_C_DOUBLE, 1.0 / 3, SQL_NUMERIC, 38, 20), "DECIMAL '0.33333333333333330000'"},
        {Value(SQL_C_DOUBLE, 123456789.12345678, SQL_DECIMAL, 38, 8), "DECIMAL '123456789.12345678'"},
        // Texts with an exponent: 9.007199254740992e+15, 1e+37.
        {Value(SQL_C_DOUBLE, 9007199254740993.0, SQL_DECIMAL, 38, 0), "DECIMAL '9007199254740992'"},
        {Value(SQL_C_DOUBLE, 1e37, SQL_DECIMAL, 38, 0), "DECIMAL '10000000000000000000000000000000000000'"},
        {Value(SQL_C_DOUBLE, 0.1, SQL_DECIMAL, 10, 2), "DECIMAL '0.10'"},
        {Value(SQL_C_DOUBLE, 0.3, SQL_NUMERIC, 10, 2), "DECIMAL '0.30'"},
        {Value(SQL_C_DOUBLE, 0.125, SQL_DECIMAL, 10, 2), "DECIMAL '0.13' [01S07]"},
        {Value(SQL_C_DOUBLE, -0.125, SQL_DECIMAL, 10, 2), "DECIMAL '-0.13' [01S07]"},
        {Value(SQL_C_DOUBLE, 2.5, SQL_DECIMAL, 1, 0), "DECIMAL '3' [01S07]"},
        {Value(SQL_C_DOUBLE, 1.5, SQL_DECIMAL, 10, 4), "DECIMAL '1.5000'"},
        {Value(SQL_C_DOUBLE, 99.994, SQL_DECIMAL, 4, 2), "DECIMAL '99.99' [01S07]"},
        // Rounded up to 100.00, five digits.
        {Value(SQL_C_DOUBLE, 99.995, SQL_DECIMAL, 4, 2), "!22003 Numeric value out of range."},
        {Value(SQL_C_DOUBLE, 12345.0, SQL_DECIMAL, 4, 0), "!22003 Numeric value out of range."},
        {Value(SQL_C_DOUBLE, 5e-324, SQL_DECIMAL, 38, 20), "DECIMAL '0.00000000000000000000' [01S07]"},
        {Value(SQL_C_DOUBLE, 2.5e-310, SQL_DECIMAL, 38, 38),
         "DECIMAL '0.00000000000000000000000000000000000000' [01S07]"},
        // A zero is never negative.
        {Value(SQL_C_DOUBLE, -0.0, SQL_DECIMAL, 10, 2), "DECIMAL '0.00'"},
        {Value(SQL_C_DOUBLE, -0.001, SQL_DECIMAL, 10, 2), "DECIMAL '0.00' [01S07]"},
        {Value(SQL_C_DOUBLE, 1.7976931348623157e308, SQL_DECIMAL, 38, 0), "!22003 Numeric value out of range."},
        {Value(SQL_C_DOUBLE, -1.7976931348623157e308, SQL_DECIMAL, 38, 0), "!22003 Numeric value out of range."},
        {Value(SQL_C_DOUBLE, nan, SQL_DECIMAL, 38, 0), kInvalidCast},
        {Value(SQL_C_DOUBLE, -infinity, SQL_DECIMAL, 38, 0), kInvalidCast},
        // A float is its own text, not that of the double it widens to (0.10000000149011612).
        {Value(SQL_C_FLOAT, 0.1f, SQL_DECIMAL, 38, 20), "DECIMAL '0.10000000000000000000'"},
        {Value(SQL_C_FLOAT, 0.0101622315f, SQL_DECIMAL, 38, 20), "DECIMAL '0.01016223150000000000'"},
        {Value(SQL_C_FLOAT, 16777217.0f, SQL_DECIMAL, 10, 0), "DECIMAL '16777216'"},
        {Value(SQL_C_FLOAT, 77551032.0f, SQL_DECIMAL, 10, 0), "DECIMAL '77551032'"},
        {Value(SQL_C_FLOAT, 3.4028235e38f, SQL_DECIMAL, 38, 0), "!22003 Numeric value out of range."},
        {Value(SQL_C_FLOAT, -2.5f, SQL_DECIMAL, 5, 1), "DECIMAL '-2.5'"},
    };
    for (const auto& [param, literal] : cases) {
        // The number is recovered from the parameter's bytes only for the failure message. memcpy
        // is used because the bytes live in a string, not in a double object.
        double value = 0;
        if (param.cType == SQL_C_DOUBLE) {
            std::memcpy(&value, param.bytes.data(), sizeof value);
        } else {
            // A float's Param holds four bytes, so copying a double's eight would read past them.
            float narrow = 0;
            std::memcpy(&narrow, param.bytes.data(), sizeof narrow);
            value = narrow;
        }
        EXPECT_EQ(RenderOne(param), literal) << value << " DECIMAL(" << param.precision << ", " << param.scale << ")";
    }
}

// Text toward DECIMAL, NUMERIC or an integer type (whose scale is 0) meets the parameter's scale or
// is refused with 22001, nothing sent: never cut to it ("19.995" is not 19.99). Zeros beyond the
// scale are dropped; whole digits beyond the precision are 22003. Narrow and wide text alike.
TEST(ExecutionParameters, TextWithDigitsBeyondTheScaleIsRefused) {
    // The two refusals depend on which part of the number does not fit. "300.5" toward TINYINT has
    // too large a whole part and is out of range, even though it has a fraction too; "1.5" fits
    // apart from its fraction and is truncated data.
    const std::string cut = "!22001 String data, right truncated";
    const std::string range = "!22003 Numeric value out of range.";
    const std::vector<std::pair<Param, std::string>> cases = {
        {Text("19.995", SQL_DECIMAL, 0, 22, 2), cut},
        {Text("0.125", SQL_DECIMAL, 0, 10, 2), cut},
        // Not rounded: a carry would pass the precision, but the whole digits fit.
        {Text("99.995", SQL_DECIMAL, 0, 4, 2), cut},
        {Text("19.990", SQL_DECIMAL, 0, 22, 2), "DECIMAL '19.99'"},
        {Text("19.9", SQL_NUMERIC, 0, 22, 2), "DECIMAL '19.90'"},
        // A string bound as SQL_DECIMAL with scale 0, as DBD::ODBC binds one.
        {Text("0.1", SQL_DECIMAL, 0, 38, 0), cut},
        {Text("2.5", SQL_NUMERIC, 0, 10, 0), cut},
        {Text("2.0", SQL_NUMERIC, 0, 10, 0), "DECIMAL '2'"},
        // Forms read by the general path: an exponent, more digits than a 64-bit value holds.
        {Text("1.25e-1", SQL_DECIMAL, 0, 10, 2), cut},
        {Text("1.20e-1", SQL_DECIMAL, 0, 10, 2), "DECIMAL '0.12'"},
        {Text("0.1000000000000000000000000000000000001", SQL_DECIMAL, 0, 38, 30), cut},
        // Whole digits beyond the precision: 22003, whatever the fraction.
        {Text("123.456", SQL_DECIMAL, 0, 4, 2), range},
        {Text("12345", SQL_DECIMAL, 0, 4, 0), range},
        {Text("1.5", SQL_TINYINT), cut},
        {Text("1.5", SQL_SMALLINT), cut},
        {Text("-7.25", SQL_INTEGER), cut},
        {Text("1.5e0", SQL_BIGINT), cut},
        {Text("12.000", SQL_BIGINT), "CAST(12 AS BIGINT)"},
        {Text("300.5", SQL_TINYINT), range},
        // Toward other types the rules of their own: a bit's 01S07, a double's nearest value.
        {Text("0.5", SQL_BIT), "CAST(0 AS BOOLEAN) [01S07]"},
        {Text("19.995", SQL_DOUBLE), "DOUBLE '19.995'"},
    };
    for (const auto& [param, literal] : cases) {
        SCOPED_TRACE("'" + param.bytes + "' SQL " + std::to_string(param.sqlType) + " (" +
                     std::to_string(param.precision) + ", " + std::to_string(param.scale) + ")");
        EXPECT_EQ(RenderOne(param), literal);
        // The same characters are sent again as SQL_C_WCHAR with all other fields kept, so both
        // character types must give the same literal or the same refusal.
        Param wide = param;
        // Each byte becomes one wide character. This works because the texts of the table are
        // plain ASCII; UTF-8 sequences would be split into separate characters.
        const std::wstring text(param.bytes.begin(), param.bytes.end());
        wide.cType = SQL_C_WCHAR;
        wide.bytes = std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
        // The indicator counts bytes, not characters: the six characters of "19.995" are 24 bytes
        // where wchar_t has four. It must be set, since Render adds a terminator only for
        // SQL_C_CHAR and the copied SQL_NTS would promise one.
        wide.indicator = static_cast<SQLLEN>(wide.bytes.size());
        EXPECT_EQ(RenderOne(wide), literal) << "SQL_C_WCHAR";
    }
    // The refusal ends the call: no literal of another parameter goes either.
    EXPECT_EQ(Render({Value(SQL_C_SLONG, 7, SQL_INTEGER), Text("19.995", SQL_DECIMAL, 0, 22, 2)}), Named(2, cut));
}

// A numeric structure toward DECIMAL or NUMERIC of a smaller scale is rounded half away from zero,
// as a floating value is: 01S07 where a digit other than zero is dropped, a zero never negative, 22003
// when the carry passes the precision. Toward an integer type the fraction is dropped, with 01S07.
TEST(ExecutionParameters, ANumericStructureToASmallerScaleIsRounded) {
    // Builds the value magnitude / 10^scale with the given sign: numeric(3, false, 1005) is 1.005
    // and numeric(1, true, 25) is -2.5.
    const auto numeric = [](int scale, bool negative, unsigned long long magnitude) {
        SQL_NUMERIC_STRUCT n{};
        // The widest precision, so that a refusal comes from the target's precision and not from
        // the structure's.
        n.precision = 38;
        n.scale = static_cast<SQLSCHAR>(scale);
        n.sign = negative ? 0 : 1;
        // The lowest byte goes first: 1005 is 0x03ED, so val[0] is 0xED and val[1] is 0x03. The
        // upper bytes beyond the eight written stay zero from the initialisation.
        for (int i = 0; i < 8; ++i) n.val[i] = static_cast<SQLCHAR>(magnitude >> (8 * i));
        return n;
    };
    // 19.99 at scale 0 carries through both digits to 20. 99.995 at scale 2 becomes 100.00, five
    // digits where four are allowed. -0.004 rounds to zero and loses its sign. Toward integers
    // there is no rounding: 1.999 gives 1 and -2.5 gives -2.
    const std::vector<std::pair<Param, std::string>> cases = {
        {Value(SQL_C_NUMERIC, numeric(3, false, 1005), SQL_DECIMAL, 10, 2), "DECIMAL '1.01' [01S07]"},
        {Value(SQL_C_NUMERIC, numeric(3, false, 2675), SQL_DECIMAL, 10, 2), "DECIMAL '2.68' [01S07]"},
        {Value(SQL_C_NUMERIC, numeric(3, true, 5), SQL_DECIMAL, 10, 2), "DECIMAL '-0.01' [01S07]"},
        {Value(SQL_C_NUMERIC, numeric(3, false, 1004), SQL_DECIMAL, 10, 2), "DECIMAL '1.00' [01S07]"},
        {Value(SQL_C_NUMERIC, numeric(3, true, 4), SQL_DECIMAL, 10, 2), "DECIMAL '0.00' [01S07]"},
        {Value(SQL_C_NUMERIC, numeric(3, false, 1250), SQL_DECIMAL, 10, 2), "DECIMAL '1.25'"},
        {Value(SQL_C_NUMERIC, numeric(2, false, 1999), SQL_NUMERIC, 10, 0), "DECIMAL '20' [01S07]"},
        {Value(SQL_C_NUMERIC, numeric(3, false, 99995), SQL_DECIMAL, 4, 2), "!22003 Numeric value out of range."},
        {Value(SQL_C_NUMERIC, numeric(3, false, 1999), SQL_INTEGER), "CAST(1 AS INTEGER) [01S07]"},
        {Value(SQL_C_NUMERIC, numeric(1, true, 25), SQL_BIGINT), "CAST(-2 AS BIGINT) [01S07]"},
    };
    for (const auto& [param, literal] : cases) {
        // The structure is copied back out of the parameter's bytes to describe the case in the
        // failure message.
        SQL_NUMERIC_STRUCT n;
        std::memcpy(&n, param.bytes.data(), sizeof n);
        // The message prints the two lowest bytes of the magnitude, so 99995 appears there as
        // 34459; the other cases appear in full.
        EXPECT_EQ(RenderOne(param), literal) << (n.sign ? "" : "-") << static_cast<int>(n.val[0] | n.val[1] << 8)
                                             << " scale " << static_cast<int>(n.scale) << " SQL " << param.sqlType;
    }
}

// A text toward a number is read as an SQL numeric literal: an optional sign, digits with an optional
// point and fraction, optionally an exponent; the blanks before it and the spaces after it dropped;
// anything else 22018, nothing sent. The value is exact (never through a double), its digits beyond
// an exact type's scale refused (22001); an exponent far out is a quick 22003 or zero. Toward a
// floating type the words the driver writes for NaN and the infinities are taken too. Narrow and wide
// text alike.
TEST(ExecutionParameters, TextTowardANumberIsReadAsAnSqlNumericLiteral) {
    const char* const cut = "!22001 String data, right truncated";
    const char* const range = "!22003 Numeric value out of range.";
    const char* const invalid = kInvalidCast;
    // One text with its outcome for four targets. "9.223372036854775807e18" shows that the value
    // is not taken through a double, which would round it to 9223372036854775808, one beyond
    // BIGINT. ".5" is cut for the integers but fits two decimals. A zero with a huge exponent is
    // still zero. A tab is accepted in front of the number but refused behind it.
    const struct {
        const char* text;
        const char* integer;  // SQL_INTEGER
        const char* bigint;   // SQL_BIGINT
        const char* decimal;  // SQL_DECIMAL(10,2)
        const char* dbl;      // SQL_DOUBLE
    } cases[] = {
        {"1e3", "CAST(1000 AS INTEGER)", "CAST(1000 AS BIGINT)", "DECIMAL '1000.00'", "DOUBLE '1000'"},
        {"1.5e1", "CAST(15 AS INTEGER)", "CAST(15 AS BIGINT)", "DECIMAL '15.00'", "DOUBLE '15'"},
        {"-2E+2", "CAST(-200 AS INTEGER)", "CAST(-200 AS BIGINT)", "DECIMAL '-200.00'", "DOUBLE '-200'"},
        {"+5.", "CAST(5 AS INTEGER)", "CAST(5 AS BIGINT)", "DECIMAL '5.00'", "DOUBLE '5'"},
        {".5", cut, cut, "DECIMAL '0.50'", "DOUBLE '0.5'"},
        {"125E-2", cut, cut, "DECIMAL '1.25'", "DOUBLE '1.25'"},
        {"1.5e0", cut, cut, "DECIMAL '1.50'", "DOUBLE '1.5'"},
        {"1.2345e1", cut, cut, cut, "DOUBLE '12.345'"},
        {"-0", "CAST(0 AS INTEGER)", "CAST(0 AS BIGINT)", "DECIMAL '0.00'", "DOUBLE '-0'"},
        {" 	42  ", "CAST(42 AS INTEGER)", "CAST(42 AS BIGINT)", "DECIMAL '42.00'", "DOUBLE '42'"},
        {"9.223372036854775807e18", range, "CAST(9223372036854775807 AS BIGINT)", range,
         "DOUBLE '9.223372036854776e+18'"},
        {"-9223372036854775808", range, "CAST(-9223372036854775808 AS BIGINT)", range,
         "DOUBLE '-9.223372036854776e+18'"},
        {"9223372036854775808", range, range, range, "DOUBLE '9.223372036854776e+18'"},
        {"1e999999999", range, range, range, range},
        {"1e-999999999", cut, cut, cut, "DOUBLE '0'"},
        {"0.000e999999999", "CAST(0 AS INTEGER)", "CAST(0 AS BIGINT)", "DECIMAL '0.00'", "DOUBLE '0'"},
        {"nan", invalid, invalid, invalid, "DOUBLE 'nan'"},
        {"NaN", invalid, invalid, invalid, "DOUBLE 'nan'"},
        {"-nan", invalid, invalid, invalid, "DOUBLE '-nan'"},
        {"inf", invalid, invalid, invalid, "DOUBLE 'inf'"},
        {"Inf", invalid, invalid, invalid, "DOUBLE 'inf'"},
        {"-INF", invalid, invalid, invalid, "DOUBLE '-inf'"},
        {"+Infinity", invalid, invalid, invalid, "DOUBLE 'inf'"},
        {"nan(1)", invalid, invalid, invalid, invalid},
        {"infinit", invalid, invalid, invalid, invalid},
        {"0x10", invalid, invalid, invalid, invalid},
        {"1e", invalid, invalid, invalid, invalid},
        {"e3", invalid, invalid, invalid, invalid},
        {"1e+-3", invalid, invalid, invalid, invalid},
        {"1e5-", invalid, invalid, invalid, invalid},
        {"1.2.3", invalid, invalid, invalid, invalid},
        {".", invalid, invalid, invalid, invalid},
        {"-", invalid, invalid, invalid, invalid},
        {"", invalid, invalid, invalid, invalid},
        {"42	", invalid, invalid, invalid, invalid},
        {"- 5", invalid, invalid, invalid, invalid},
    };
    for (const auto& c : cases) {
        // The SQL type is kept beside its expectation, so each text runs through the four columns
        // in the same way. Only the decimal target needs a precision and scale.
        const std::pair<Param, const char*> targets[] = {
            {Text(c.text, SQL_INTEGER), c.integer},
            {Text(c.text, SQL_BIGINT), c.bigint},
            {Text(c.text, SQL_DECIMAL, 0, 10, 2), c.decimal},
            {Text(c.text, SQL_DOUBLE), c.dbl},
        };
        for (const auto& [param, literal] : targets) {
            SCOPED_TRACE("'" + param.bytes + "' SQL " + std::to_string(param.sqlType));
            EXPECT_EQ(RenderOne(param), literal);
            // The wide form of the same text. Its indicator is an explicit byte count, so the
            // empty text is sent as length 0 without a terminator.
            Param wide = param;
            const std::wstring text(param.bytes.begin(), param.bytes.end());
            wide.cType = SQL_C_WCHAR;
            wide.bytes = std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
            wide.indicator = static_cast<SQLLEN>(wide.bytes.size());
            EXPECT_EQ(RenderOne(wide), literal) << "SQL_C_WCHAR";
        }
    }
    // The other exact and floating types take the same literals, each in its own range.
    EXPECT_EQ(RenderOne(Text("3.2767e4", SQL_SMALLINT)), "CAST(32767 AS SMALLINT)");
    // 32768 is one above the largest SMALLINT; the 32767 before it is the last value accepted.
    EXPECT_EQ(RenderOne(Text("3.2768e4", SQL_SMALLINT)), range);
    // -128 is the smallest TINYINT. The same digits without the sign are one too many, as the next
    // line checks.
    EXPECT_EQ(RenderOne(Text("-1.28E2", SQL_TINYINT)), "CAST(-128 AS TINYINT)");
    EXPECT_EQ(RenderOne(Text("1.28E2", SQL_TINYINT)), range);
    // Toward an unsigned type the minus sign alone is out of range, even on a zero; toward
    // SQL_INTEGER the same text gives 0.
    EXPECT_EQ(RenderOne(Text("-0", SQL_C_USHORT)), range);
    EXPECT_EQ(RenderOne(Text("1.5e1", SQL_NUMERIC, 0, 3, 1)), "DECIMAL '15.0'");
    EXPECT_EQ(RenderOne(Text("1e3", SQL_NUMERIC, 0, 3, 0)), range);
    EXPECT_EQ(RenderOne(Text("-INF", SQL_REAL)), "REAL '-inf'");
    // Hexadecimal floating texts, which the C library's strtof would accept, are no SQL numeric
    // literals.
    EXPECT_EQ(RenderOne(Text("0x1p3", SQL_REAL)), invalid);
    EXPECT_EQ(RenderOne(Text("1e39", SQL_REAL)), range);
}

// Character values are quoted with every "'" doubled, refused with a NUL,
// and measured in characters.
TEST(ExecutionParameters, CharacterValuesCannotChangeTheStatement) {
    // The quotes are doubled only in the literal. The CHAR length counts the 26 characters of the
    // value itself, without the two added quotes.
    EXPECT_EQ(RenderOne(Text("O'Neil'); DROP TABLE t; --", SQL_VARCHAR)),
              "CAST('O''Neil''); DROP TABLE t; --' AS CHAR(26))");
    // Each of the two quotes becomes two, and the literal's own pair surrounds them, which makes
    // six in a row.
    EXPECT_EQ(RenderOne(Text("''", SQL_WVARCHAR)), "CAST('''''' AS CHAR(2))");
    // A backslash is an ordinary character here and is not doubled; only the quote after it is.
    EXPECT_EQ(RenderOne(Text("\\'", SQL_CHAR)), "CAST('\\''' AS CHAR(2))");
    // The length is passed to the string constructor because a plain C string would end at the NUL
    // and lose the rest.
    Param withNul = Text(std::string("ab\0' OR 1=1", 11), SQL_VARCHAR);
    // With SQL_NTS the value would end at the NUL and read as "ab". The explicit length makes the
    // NUL part of the value, which is what gets it refused.
    withNul.indicator = 11;
    EXPECT_EQ(RenderOne(withNul), kInvalidCast);
    // "Zoë" is three characters in four bytes.
    EXPECT_EQ(RenderOne(Text("Zo\xC3\xAB", SQL_VARCHAR, 3)), "CAST('Zo\xC3\xAB' AS CHAR(3))");
    // The column size is compared with characters, not bytes: three characters against a size of 2
    // are refused, while the four bytes were accepted for a size of 3.
    EXPECT_EQ(RenderOne(Text("Zo\xC3\xAB", SQL_VARCHAR, 2)), "!22001 String data, right truncated");
    EXPECT_EQ(RenderOne(Text("abc", SQL_VARCHAR, 2)), "!22001 String data, right truncated");
    EXPECT_EQ(RenderOne(Text("abc", SQL_VARCHAR, 3)), "CAST('abc' AS CHAR(3))");
    // Numbers written as text are measured as well.
    EXPECT_EQ(RenderOne(Value(SQL_C_SLONG, 12345, SQL_VARCHAR)), "CAST('12345' AS CHAR(5))");
    Param number = Value(SQL_C_SLONG, 12345, SQL_VARCHAR);
    // Value leaves the column size at 0, which sets no limit. With 4 the five digits of the number
    // are too long, and the text is refused rather than shortened.
    number.columnSize = 4;
    EXPECT_EQ(RenderOne(number), "!22001 String data, right truncated");
    // A value sent in pieces has no column size to meet.
    Param pieces = Text("abc", SQL_VARCHAR, 2);
    // Render passes this on both as the context's append flag and as the value's data_received.
    // The same text and size without it are refused a few lines above.
    pieces.dataAtExecution = true;
    EXPECT_EQ(RenderOne(pieces), "CAST('abc' AS CHAR(3))");
}

// A SQL_C_CHAR value is UTF-8 or refused, whatever SQL type it goes to, and is read whole: a value
// sent in chunks may be cut inside a character, so only the whole value is judged. The refusal names
// the parameter.
TEST(ExecutionParameters, CharacterValuesAreUtf8Whole) {
    // This message continues after the number without a colon, so Named cannot build it and the
    // whole text is written out.
    const std::string refusal = "!HY000 The value of parameter 2 is not UTF-8 (narrow text, SQL_C_CHAR).";
    // The byte E9 opens a three-byte UTF-8 sequence, but nothing follows it. The encoding is
    // judged before the text is read as a number or date; otherwise the numeric and date types
    // would answer 22018.
    for (SQLSMALLINT sqlType : {SQL_VARCHAR, SQL_WCHAR, SQL_DECIMAL, SQL_INTEGER, SQL_TYPE_DATE}) {
        EXPECT_EQ(Render({Text("1", SQL_INTEGER), Text("caf\xE9", sqlType)}), refusal) << sqlType;
    }
    // C3 is the first byte of a two-byte sequence. Being sent in pieces does not excuse a value
    // whose last character is still incomplete at the end.
    Param cut = Text("caf\xC3", SQL_VARCHAR);
    cut.dataAtExecution = true;
    EXPECT_EQ(Render({Text("1", SQL_INTEGER), cut}), refusal);
    // Here the second byte A9 completes the character, so the five bytes are four characters.
    Param whole = Text("caf\xC3\xA9", SQL_VARCHAR);
    whole.dataAtExecution = true;
    EXPECT_EQ(RenderOne(whole), "CAST('caf\xC3\xA9' AS CHAR(4))");
}

// Every refusal of a value names its parameter in front of the refusal's own text, its SQLSTATE
// kept: the checks of each pass and the failures of the conversion underneath (a number out of a
// type's range, a text that is no number, a standard exception's HY000), and an SQL type without a
// literal by its name. Each case as the second and as the third of the parameters.
TEST(ExecutionParameters, ARefusalNamesItsParameter) {
    Param withNul = Text(std::string("a\0b", 3), SQL_VARCHAR);
    withNul.indicator = 3;
    // Three bytes toward a two-byte SMALLINT, which fails on the size before any number is read.
    Param shortBytes;
    shortBytes.cType = SQL_C_BINARY;
    shortBytes.sqlType = SQL_SMALLINT;
    shortBytes.bytes = "abc";
    shortBytes.indicator = 3;
    // The indicator is 0, which is neither SQL_NULL_DATA nor SQL_DEFAULT_PARAM, so a buffer is
    // required.
    Param noBuffer = Value(SQL_C_SLONG, 1, SQL_INTEGER);
    noBuffer.nullBuffer = true;
    const std::string cut = "!22001 String data, right truncated";
    const std::string range = "!22003 Numeric value out of range.";
    // The refusals are listed without a parameter number; Named puts it in for each position
    // tried.
    const std::vector<std::pair<Param, std::string>> cases = {
        {Text("19.995", SQL_DECIMAL, 0, 22, 2), cut},
        {Text("abc", SQL_VARCHAR, 2), cut},
        {Text("70000", SQL_SMALLINT), range},
        {Value(SQL_C_DOUBLE, 1e39, SQL_REAL), range},
        {Value(SQL_C_DOUBLE, 99.995, SQL_DECIMAL, 4, 2), range},
        {shortBytes, "!22003 Binary size doesn't match type size."},
        {Text("x", SQL_INTEGER), kInvalidCast},
        {withNul, kInvalidCast},
        {Value(SQL_C_DOUBLE, std::numeric_limits<double>::quiet_NaN(), SQL_DECIMAL, 38, 0), kInvalidCast},
        {Value(SQL_C_TYPE_DATE, SQL_DATE_STRUCT{2024, 5, 6}, SQL_INTEGER), "!07006 Data conversion not supported."},
        {Value(SQL_C_SLONG, 5, SQL_INTERVAL_DAY_TO_SECOND, 2), "!HY000 Conversion to interval type not supported."},
        {Text("01020304-0506-0708-090A-0B0C0D0E0F10", SQL_GUID),
         "!HY000 Invalid SQL type requested. SQL type: SQL_GUID (-11)."},
        {Value(SQL_C_SLONG, 1, SQL_VARBINARY), "!HY000 Invalid SQL type requested. SQL type: SQL_VARBINARY (-3)."},
        {Value(SQL_C_SLONG, 1, SQL_INTERVAL_HOUR),
         "!HY000 Invalid SQL type requested. SQL type: SQL_INTERVAL_HOUR (104)."},
        {noBuffer, "!HY009 Data buffer is NULL, and SQL_DEFAULT_PARAM/SQL_NULL_DATA not set."},
    };
    // Both of these render without error, so the parameter under test is the only one that can be
    // named.
    const std::vector<Param> before = {Value(SQL_C_SLONG, 7, SQL_INTEGER), Text("ok", SQL_VARCHAR)};
    for (const auto& [param, refusal] : cases) {
        SCOPED_TRACE(refusal + " (C " + std::to_string(param.cType) + ", SQL " + std::to_string(param.sqlType) + ")");
        // Position 2 keeps the first of the two valid parameters in front, position 3 keeps both.
        // A number that was fixed, or counted from zero, would fail at one of them.
        for (size_t number : {2u, 3u}) {
            std::vector<Param> params(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(number - 1));
            params.push_back(param);
            EXPECT_EQ(Render(params), Named(number, refusal));
        }
    }
}

TEST(ExecutionParameters, PassesReportTheFirstErrorOfTheEarliestPass) {
    // No parameters give no literals, which Render joins to an empty string, not a refusal.
    EXPECT_EQ(Render({}), "");
    // These NULLs carry no type, unlike the CAST(NULL AS ...) written for a bound parameter whose
    // type is known.
    EXPECT_EQ(BuildNullExecutionParameters(3), (std::vector<std::string>{"NULL", "NULL", "NULL"}));
    EXPECT_TRUE(BuildNullExecutionParameters(0).empty());
    // An SQL type without a literal is found in the last pass: a conversion
    // error of a later parameter comes first, and a missing buffer before that.
    Param guid = Text("01020304-0506-0708-090A-0B0C0D0E0F10", SQL_GUID);
    // This fails in the conversion, whereas the GUID text above converts well and fails only when
    // its literal is to be written.
    Param badNumber = Text("x", SQL_INTEGER);
    Param noBuffer = Value(SQL_C_SLONG, 1, SQL_INTEGER);
    noBuffer.nullBuffer = true;
    EXPECT_EQ(Render({guid, Text("1", SQL_INTEGER)}),
              "!HY000 The value of parameter 1: Invalid SQL type requested. SQL type: SQL_GUID (-11).");
    // The second parameter is reported although the first would fail too, because all values are
    // converted before any literal is written.
    EXPECT_EQ(Render({guid, badNumber}), Named(2, kInvalidCast));
    // All three parameters are faulty here. The buffers of all of them are checked before the
    // first conversion, so the last parameter's error is the one reported.
    EXPECT_EQ(Render({guid, badNumber, noBuffer}),
              "!HY009 The value of parameter 3: Data buffer is NULL, and SQL_DEFAULT_PARAM/SQL_NULL_DATA not set.");
    // The literals keep the order of the parameters, and a NULL in the list is written in its own
    // place with its type.
    EXPECT_EQ(Render({Value(SQL_C_SLONG, 1, SQL_INTEGER), Text("b", SQL_VARCHAR),
                      WithIndicator(Value(SQL_C_SLONG, 1, SQL_DOUBLE), SQL_NULL_DATA)}),
              "CAST(1 AS INTEGER) | CAST('b' AS CHAR(1)) | CAST(NULL AS DOUBLE)");

    // A value that was never read.
    std::vector<ExecutionParameter> values(1);
    // Set up by hand because Render prepares each value with BuildDataColumn, which would hide the
    // case of a value left as constructed.
    std::vector<ConversionContext> contexts(1);
    int buffer = 0;
    // The buffer is not null, so the check for a missing buffer is passed and the state of the
    // value itself is what fails.
    contexts[0].buffer = &buffer;
    contexts[0].target_type = SQL_INTEGER;
    try {
        ContructExecutionParameters(values, contexts);
        // Reached only when the call does not throw, which would mean that an unset value had been
        // accepted.
        ADD_FAILURE();
    } catch (const SqlException& e) {
        EXPECT_EQ(e.getSqlState(), "HY000");
        EXPECT_STREQ(e.what(), "The value of parameter 1: Column not initialized.");
    }
}

// Switches the process to a locale whose decimal separator is a comma (an
// installed one, or one built with localedef into a temporary directory),
// as an application may do with setlocale.
class CommaDecimalLocale {
public:
    // Calling setlocale with a null pointer only asks for the current name. It is copied into a
    // string because later setlocale calls may overwrite the returned text.
    CommaDecimalLocale() : previous_(std::setlocale(LC_ALL, nullptr)) {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
            // A successful setlocale is not enough; the comma is checked too, since it is what the
            // test depends on.
            if (std::setlocale(LC_ALL, name) != nullptr && active()) return;
        }
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/quarry-locale-XXXXXX";
        // Without a directory the constructor gives up quietly. The caller learns of it from
        // active() and skips the test.
        if (mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        // A single-byte character set builds in a fraction of the time.
        const std::string command = "localedef -i de_DE -f ISO-8859-1 " + dir_ + "/de_DE.ISO-8859-1 >/dev/null 2>&1";
        // -1 means that no shell could be started. The exit status of localedef is not examined;
        // whether the locale works is judged by active() afterwards.
        if (std::system(command.c_str()) == -1) return;
        // The C library looks for locales under LOCPATH, so the variable must be set before
        // setlocale is asked for the new name.
        setenv("LOCPATH", dir_.c_str(), 1);
        std::setlocale(LC_ALL, "de_DE.ISO-8859-1");
    }
    ~CommaDecimalLocale() {
        // The previous locale comes back first, while the variable and the directory it was loaded
        // from are still there; only then are those removed.
        std::setlocale(LC_ALL, previous_.c_str());
        unsetenv("LOCPATH");
        // The directory name is empty when an installed locale was used, and then there is nothing
        // to delete.
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    // Asks the locale in force now, so it also answers false when neither an installed nor a
    // freshly built locale could be set.
    bool active() const { return std::string(std::localeconv()->decimal_point) == ","; }

private:
    // The name of the locale in force before the constructor changed it, which the destructor
    // restores.
    std::string previous_;
    // Set only after the temporary directory exists; the destructor takes a name here as its duty
    // to remove the directory.
    std::string dir_;
};

TEST(ExecutionParameters, NumbersInTheCLocaleWhateverTheApplicationSet) {
    // Lives to the end of the test, also when it is skipped, so the process locale is restored
    // before another test runs.
    CommaDecimalLocale locale;
    if (!locale.active()) GTEST_SKIP() << "no comma-decimal locale available";
    // A conversion that followed the locale, such as printf's, would write 1234567,5 here.
    EXPECT_EQ(RenderOne(Value(SQL_C_DOUBLE, 1234567.5, SQL_DOUBLE)), "DOUBLE '1234567.5'");
    EXPECT_EQ(RenderOne(Value(SQL_C_FLOAT, 0.1f, SQL_REAL)), "REAL '0.1'");
    EXPECT_EQ(RenderOne(Value(SQL_C_DOUBLE, 2.5, SQL_VARCHAR)), "CAST('2.5' AS CHAR(3))");
    EXPECT_EQ(RenderOne(Value(SQL_C_DOUBLE, 2.5, SQL_DECIMAL, 4, 2)), "DECIMAL '2.50'");
    EXPECT_EQ(RenderOne(Value(SQL_C_DOUBLE, 0.1 + 0.2, SQL_DOUBLE)), "DOUBLE '0.30000000000000004'");
    // The float's own digits again, twelve characters with the point. A comma would leave the
    // length unchanged, so the comparison of the whole text matters.
    EXPECT_EQ(RenderOne(Value(SQL_C_FLOAT, 0.0101622315f, SQL_VARCHAR)), "CAST('0.0101622315' AS CHAR(12))");
    EXPECT_EQ(RenderOne(Value(SQL_C_DOUBLE, 2.675, SQL_DECIMAL, 10, 2)), "DECIMAL '2.68' [01S07]");
    EXPECT_EQ(RenderOne(Text("2.5", SQL_DOUBLE)), "DOUBLE '2.5'");
    // Reading is independent of the locale as well: a comma is refused even though it is the
    // separator the application has chosen.
    EXPECT_EQ(RenderOne(Text("2,5", SQL_DOUBLE)), kInvalidCast);
    EXPECT_EQ(RenderOne(Text("2.250", SQL_DECIMAL, 0, 4, 2)), "DECIMAL '2.25'");
    EXPECT_EQ(RenderOne(Text("1e3", SQL_REAL)), "REAL '1000'");
    EXPECT_EQ(RenderOne(Value(SQL_C_SLONG, 1234567, SQL_INTEGER)), "CAST(1234567 AS INTEGER)");
    // The fraction is in billionths of a second, so 250000000 is .250, and it too is written with
    // a point.
    EXPECT_EQ(RenderOne(Value(SQL_C_TYPE_TIMESTAMP, SQL_TIMESTAMP_STRUCT{2024, 1, 2, 3, 4, 5, 250000000},
                              SQL_TYPE_TIMESTAMP)),
              "CAST('2024-01-02 03:04:05.250' AS TIMESTAMP)");
}

using quarry_driver_test::TraceLog;

TEST(ExecutionParameters, BoundValuesStayOutOfTheLog) {
    TraceLog log;
    // Fatal, because with a coarser level the trace lines would not be written and the search for
    // values would succeed on an almost empty log.
    ASSERT_TRUE(DriverLogger().IsLevelEnabled(LogLevel::TRACE));
    // Values that succeed and values that are refused are both sent, since an error path may log
    // other things than the normal one. Each holds a distinctive word that can be searched for.
    EXPECT_EQ(RenderOne(Text("hunter2-secret", SQL_VARCHAR)), "CAST('hunter2-secret' AS CHAR(14))");
    EXPECT_EQ(RenderOne(Value(SQL_C_SLONG, 987654321, SQL_INTEGER)), "CAST(987654321 AS INTEGER)");
    EXPECT_EQ(RenderOne(Text("opensesame", SQL_DECIMAL)), kInvalidCast);
    // Only the fact of the refusal is checked; its state and text do not matter to this test.
    EXPECT_EQ(RenderOne(Text("1 02:03:04.5xyzzy", SQL_INTERVAL_DAY_TO_SECOND)).substr(0, 1), "!");
    // Taken after all four calls so that the search covers the lines of each of them.
    const std::string text = log.Text();
    for (const char* secret : {"hunter2", "987654321", "opensesame", "xyzzy"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
    }
    // The parameter must still be logged, only without its value, which shows that the trace was
    // really written. The numbers are SQL_VARCHAR (12), SQL_C_CHAR (1) and the length of the whole
    // literal: CAST('hunter2-secret' AS CHAR(14)) has 34 characters.
    EXPECT_NE(text.find("Execution parameter: 1 SQL type: 12 C type: 1 length: 34"), std::string::npos) << text;
}

}  // namespace
