// Arbitrary service text through every cell kind and every C type: each
// conversion either succeeds or fails through the error model (SqlException
// or a standard error), and never writes past the buffer it was given.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "conversion/converter.h"
#include "conversion_support.h"

namespace {

// The text is built byte by byte, not character by character, so the UTF-8 sequences in the
// alphabet mostly come out torn apart, and 0xFF is never valid UTF-8. Digits, signs, exponent
// letters and separators share the alphabet, so some texts begin like numbers or times and then
// break off.
std::string RandomText(std::mt19937& random) {
    static const std::string alphabet = "0123456789+-.eE :T\t abcdefxyzINFNAN\xC3\xA9\xF0\x9F\x98\x80\xFF";
    std::string text;
    // Gives 0 to 33 bytes; the empty text is one of the inputs.
    const int length = static_cast<int>(random() % 34);
    for (int i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    return text;
}

TEST(ConversionRobustness, ArbitraryTextStaysInsideTheErrorModelAndTheBuffer) {
    const SQLSMALLINT sql_types[] = {SQL_SMALLINT,
                                     SQL_INTEGER,
                                     SQL_REAL,
                                     SQL_DOUBLE,
                                     SQL_TINYINT,
                                     SQL_BIGINT,
                                     SQL_VARCHAR,
                                     SQL_TYPE_TIME,
                                     SQL_TYPE_DATE,
                                     SQL_TYPE_TIMESTAMP,
                                     SQL_DECIMAL,
                                     SQL_BIT,
                                     SQL_VARBINARY,
                                     SQL_GUID,
                                     SQL_INTERVAL_YEAR_TO_MONTH,
                                     SQL_INTERVAL_DAY_TO_SECOND};
    const SQLSMALLINT c_types[] = {SQL_C_CHAR,           SQL_C_WCHAR,
                                   SQL_C_BINARY,         SQL_C_BIT,
                                   SQL_C_STINYINT,       SQL_C_UTINYINT,
                                   SQL_C_SSHORT,         SQL_C_USHORT,
                                   SQL_C_SLONG,          SQL_C_ULONG,
                                   SQL_C_SBIGINT,        SQL_C_UBIGINT,
                                   SQL_C_FLOAT,          SQL_C_DOUBLE,
                                   SQL_C_NUMERIC,        SQL_C_TYPE_DATE,
                                   SQL_C_TYPE_TIME,      SQL_C_TYPE_TIMESTAMP,
                                   SQL_C_GUID,           SQL_C_INTERVAL_SECOND,
                                   SQL_C_INTERVAL_MONTH, SQL_C_INTERVAL_DAY_TO_SECOND};
    // A fixed seed gives the same texts and buffer lengths on every run, so a failure can be
    // repeated.
    std::mt19937 random(7);
    // At most 600 x 16 x 22 = 211,200 conversions, fewer by the cells that refuse their text.
    for (int round = 0; round < 600; ++round) {
        const std::string text = RandomText(random);
        for (SQLSMALLINT sql_type : sql_types) {
            ColumnW cell;
            BuildDataColumn(cell, sql_type, false);
            ConversionContext scratch;
            const Outcome assigned = Observe(scratch, [&] {
                AssignData(cell, text, true);
                return 0;
            });
            // Refusing the text is an allowed answer for a cell kind. Only a cell that took a
            // value goes on to the conversions.
            if (assigned.rc < 0 || cell.note == CellNote::kFailure) continue;
            for (SQLSMALLINT c_type : c_types) {
                // A guard zone after a buffer of 1 to 40 bytes shows any write past its end.
                unsigned char area[128];
                // Filled again before each conversion, as the one before may have written here;
                // the check below compares with this same byte.
                std::memset(area, 0x5A, sizeof area);
                const SQLLEN length = 1 + static_cast<SQLLEN>(random() % 40);
                // ODBC ignores the buffer length for fixed-size C types and writes the whole
                // value: a double takes 8 bytes even when the length drawn is 3. The guard check
                // would report that as an overrun, so it covers only the character and binary
                // types.
                const bool fixed = c_type != SQL_C_CHAR && c_type != SQL_C_WCHAR && c_type != SQL_C_BINARY;
                SQLLEN indicator = 0;
                ConversionContext context;
                context.source_type = sql_type;
                const Outcome o = Convert(cell, c_type, area, length, &indicator, &context);
                // Success, success with a warning, or an error; any other code, such as 100 for no
                // data, fails.
                EXPECT_TRUE(o.rc == 0 || o.rc == 1 || o.rc == -1) << text;
                if (!fixed) {
                    // With a length of 10, bytes 10 to 127 must still hold the filling.
                    for (std::size_t i = static_cast<std::size_t>(length); i < sizeof area; ++i) {
                        ASSERT_EQ(area[i], 0x5A) << "write past the buffer: " << sql_type << " -> " << c_type;
                    }
                }
            }
        }
    }
}

}  // namespace
