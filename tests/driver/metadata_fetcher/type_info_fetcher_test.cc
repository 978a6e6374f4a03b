// SQLGetTypeInfo rows: order, layouts, single types, unsupported types.
#include "metadata_fetcher/type_info_fetcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection_settings.h"

namespace {

// A cell as text: "-" for NULL.
std::string CellText(const ColumnW& cell) {
    // Tested before the kind, so an unset cell of any kind reads the same. Strings are quoted
    // below, which keeps the text '-' or '1' apart from a NULL or a number.
    if (!cell.is_set) return "-";
    switch (cell.kind()) {
        case kShortKind: return std::to_string(cell.get<short>());
        case kIntKind: return std::to_string(cell.get<int>());
        case kStringKind: return "'" + cell.get<std::string>() + "'";
        // A cell of an unexpected kind produces a visible marker, so the row comparison fails and
        // shows which kind it was.
        default: return "?kind" + std::to_string(cell.kind());
    }
}

// Reads every row through the fetcher's row interface.
std::vector<std::vector<std::string>> ReadAll(TypeInfoFetcher& fetcher) {
    std::vector<std::vector<std::string>> rows;
    // The calls have a fixed order: advance, process the line, then read the current row. Cells
    // are turned into text at once, so the collected rows do not depend on what the fetcher does
    // with its row on the next step.
    while (fetcher.MoveToNextLine()) {
        fetcher.ProccessCurrentLine();
        std::vector<std::string> row;
        for (const ColumnW& cell : fetcher.GetCurrentRow()) row.push_back(CellText(cell));
        rows.push_back(row);
    }
    // Reaching the end is stable: one more call after the first false still reports no row.
    EXPECT_FALSE(fetcher.MoveToNextLine());
    return rows;
}

// Holds the two inputs of a fetcher. Tests declare it before the fetcher, so it outlives it, and
// change settings on it before construction.
struct Fixture {
    ConnectionSettings settings;
    MetadataParameters parameters;
    explicit Fixture(int64_t odbcVersion, int16_t dataType) {
        // Defaults go in first so that the version set next, and any length a test sets later, is
        // what stands.
        settings.SetDefaultValues();
        settings.SetOdbcVersion(odbcVersion);
        parameters.dataType = dataType;
    }
};

using Row = std::vector<std::string>;

// SQL_ALL_TYPES with the default lengths, ordered by DATA_TYPE. Columns:
// TYPE_NAME DATA_TYPE COLUMN_SIZE LITERAL_PREFIX LITERAL_SUFFIX CREATE_PARAMS
// NULLABLE CASE_SENSITIVE SEARCHABLE UNSIGNED_ATTRIBUTE FIXED_PREC_SCALE
// AUTO_UNIQUE_VALUE LOCAL_TYPE_NAME MINIMUM_SCALE MAXIMUM_SCALE SQL_DATA_TYPE
// SQL_DATETIME_SUB NUM_PREC_RADIX INTERVAL_PRECISION
const std::vector<Row> kAllTypes = {
    {"'varchar'", "-9", "65535", "'''", "'''", "'length'", "1", "1", "3", "-", "0", "-", "'varchar'", "-", "-", "-9",
     "-", "-", "-"},
    {"'string'", "-9", "255", "'''", "'''", "'length'", "1", "1", "3", "-", "0", "-", "'string'", "-", "-", "-9", "-",
     "-", "-"},
    {"'array'", "-9", "65535", "'''", "'''", "'length'", "1", "1", "3", "-", "0", "-", "'array'", "-", "-", "-9", "-",
     "-", "-"},
    {"'map'", "-9", "65535", "'''", "'''", "'length'", "1", "1", "3", "-", "0", "-", "'map'", "-", "-", "-9", "-", "-",
     "-"},
    {"'struct'", "-9", "65535", "'''", "'''", "'length'", "1", "1", "3", "-", "0", "-", "'struct'", "-", "-", "-9", "-",
     "-", "-"},
    {"'char'", "-8", "255", "'''", "'''", "'length'", "1", "1", "3", "-", "0", "-", "'char'", "-", "-", "-8", "-", "-",
     "-"},
    {"'boolean'", "-7", "1", "-", "-", "-", "1", "0", "2", "-", "0", "-", "'boolean'", "-", "-", "-7", "-", "-", "-"},
    {"'tinyint'", "-6", "3", "-", "-", "-", "1", "0", "2", "0", "0", "-", "'tinyint'", "0", "0", "-6", "-", "10", "-"},
    {"'bigint'", "-5", "19", "-", "-", "-", "1", "0", "2", "0", "0", "-", "'bigint'", "0", "0", "-5", "-", "10", "-"},
    {"'varbinary'", "-3", "32767", "'0x''", "-", "'length'", "1", "0", "2", "-", "0", "-", "'varbinary'", "-", "-",
     "-3", "-", "-", "-"},
    {"'char'", "1", "255", "'''", "'''", "'length'", "1", "1", "3", "-", "0", "-", "'char'", "-", "-", "1", "-", "-",
     "-"},
    {"'decimal'", "3", "38", "-", "-", "-", "1", "0", "2", "0", "0", "-", "'decimal'", "0", "38", "3", "-", "10", "-"},
    {"'integer'", "4", "10", "-", "-", "-", "1", "0", "2", "0", "0", "-", "'integer'", "0", "0", "4", "-", "10", "-"},
    {"'smallint'", "5", "5", "-", "-", "-", "1", "0", "2", "0", "0", "-", "'smallint'", "0", "0", "5", "-", "10", "-"},
    {"'float'", "7", "24", "-", "-", "-", "1", "0", "2", "0", "0", "-", "'float'", "-", "-", "7", "-", "2", "-"},
    {"'double'", "8", "53", "-", "-", "-", "1", "0", "2", "0", "0", "-", "'double'", "-", "-", "8", "-", "2", "-"},
    {"'date'", "9", "10", "-", "-", "-", "1", "0", "2", "-", "0", "-", "'date'", "-", "-", "9", "1", "-", "-"},
    {"'timestamp'", "11", "32", "-", "-", "-", "1", "0", "2", "-", "0", "-", "'timestamp'", "3", "3", "9", "3", "-",
     "-"},
    {"'varchar'", "12", "65535", "'''", "'''", "'length'", "1", "1", "3", "-", "0", "-", "'varchar'", "-", "-", "12",
     "-", "-", "-"},
    {"'string'", "12", "255", "'''", "'''", "'length'", "1", "1", "3", "-", "0", "-", "'string'", "-", "-", "12", "-",
     "-", "-"},
    {"'array'", "12", "65535", "'''", "'''", "'length'", "1", "1", "3", "-", "0", "-", "'array'", "-", "-", "12", "-",
     "-", "-"},
    {"'map'", "12", "65535", "'''", "'''", "'length'", "1", "1", "3", "-", "0", "-", "'map'", "-", "-", "12", "-", "-",
     "-"},
    {"'struct'", "12", "65535", "'''", "'''", "'length'", "1", "1", "3", "-", "0", "-", "'struct'", "-", "-", "12", "-",
     "-", "-"},
    {"'date'", "91", "10", "-", "-", "-", "1", "0", "2", "-", "0", "-", "'date'", "-", "-", "9", "1", "-", "-"},
    {"'timestamp'", "93", "32", "-", "-", "-", "1", "0", "2", "-", "0", "-", "'timestamp'", "3", "3", "9", "3", "-",
     "-"},
};

// Returns the column names in result order, which lets a test compare a whole layout at once.
std::vector<std::string> ColumnNames(const TypeInfoFetcher& fetcher) {
    std::vector<std::string> names;
    for (const auto& column : fetcher.GetColumnDescriptions()) names.push_back(column.name);
    return names;
}

TEST(TypeInfoFetcherTest, AllTypesInOdbc3Layout) {
    Fixture f(SQL_OV_ODBC3, SQL_ALL_TYPES);
    TypeInfoFetcher fetcher(f.settings, f.parameters);
    // The result is available straight after construction; no separate execute step is needed.
    EXPECT_TRUE(fetcher.IsResultSetExist());
    EXPECT_FALSE(fetcher.IsNextBlockPending());
    // Whole rows are compared in sequence, so order counts. DATA_TYPE rises from -9 to 93, and
    // names sharing a code keep the order varchar, string, array, map, struct. Dates and
    // timestamps appear under both their ODBC 2 and ODBC 3 codes (9 and 91, 11 and 93), with
    // SQL_DATA_TYPE 9 in each case.
    EXPECT_EQ(ReadAll(fetcher), kAllTypes);
    // The descriptions remain readable after the last row has been consumed.
    EXPECT_EQ(ColumnNames(fetcher),
              (std::vector<std::string>{"TYPE_NAME", "DATA_TYPE", "COLUMN_SIZE", "LITERAL_PREFIX", "LITERAL_SUFFIX",
                                        "CREATE_PARAMS", "NULLABLE", "CASE_SENSITIVE", "SEARCHABLE",
                                        "UNSIGNED_ATTRIBUTE", "FIXED_PREC_SCALE", "AUTO_UNIQUE_VALUE",
                                        "LOCAL_TYPE_NAME", "MINIMUM_SCALE", "MAXIMUM_SCALE", "SQL_DATA_TYPE",
                                        "SQL_DATETIME_SUB", "NUM_PREC_RADIX", "INTERVAL_PRECISION"}));
}

// The rows and their order are the same as in the longer layout; only the width and three names
// change: PRECISION for COLUMN_SIZE, MONEY for FIXED_PREC_SCALE and AUTO_INCREMENT for
// AUTO_UNIQUE_VALUE.
TEST(TypeInfoFetcherTest, Odbc2LayoutShowsTheFirstFifteenCells) {
    Fixture f(SQL_OV_ODBC2, SQL_ALL_TYPES);
    TypeInfoFetcher fetcher(f.settings, f.parameters);
    std::vector<Row> expected;
    // Each expected row has 19 cells, so begin() + 15 stays in range. The four cells cut off are
    // SQL_DATA_TYPE, SQL_DATETIME_SUB, NUM_PREC_RADIX and INTERVAL_PRECISION.
    for (const Row& row : kAllTypes) expected.emplace_back(row.begin(), row.begin() + 15);
    EXPECT_EQ(ReadAll(fetcher), expected);
    EXPECT_EQ(
        ColumnNames(fetcher),
        (std::vector<std::string>{"TYPE_NAME", "DATA_TYPE", "PRECISION", "LITERAL_PREFIX", "LITERAL_SUFFIX",
                                  "CREATE_PARAMS", "NULLABLE", "CASE_SENSITIVE", "SEARCHABLE", "UNSIGNED_ATTRIBUTE",
                                  "MONEY", "AUTO_INCREMENT", "LOCAL_TYPE_NAME", "MINIMUM_SCALE", "MAXIMUM_SCALE"}));
}

TEST(TypeInfoFetcherTest, ColumnDeclarations) {
    // Version 0 and 380 receive the same 19 columns as 3, so the long layout does not depend on
    // the version being exactly SQL_OV_ODBC3.
    for (int64_t version : {0, 3, 380}) {
        Fixture f(version, SQL_ALL_TYPES);
        TypeInfoFetcher fetcher(f.settings, f.parameters);
        const auto& columns = fetcher.GetColumnDescriptions();
        // Has to be an assertion that stops the test, because the lines below index up to element
        // 17.
        ASSERT_EQ(columns.size(), 19u) << version;
        EXPECT_EQ(columns[0].conciseType, SQL_VARCHAR);
        EXPECT_EQ(columns[0].length, 128);
        EXPECT_EQ(columns[0].nullable, SQL_NO_NULLS);
        EXPECT_EQ(columns[0].typeName, "VARCHAR");
        EXPECT_EQ(columns[0].literalPrefix, "'");
        EXPECT_EQ(columns[1].conciseType, SQL_SMALLINT);
        EXPECT_EQ(columns[1].nullable, SQL_NO_NULLS);
        EXPECT_EQ(columns[2].conciseType, SQL_INTEGER);
        EXPECT_EQ(columns[2].nullable, SQL_NULLABLE);
        EXPECT_EQ(columns[2].octetLength, 4);
        EXPECT_EQ(columns[3].length, 32);
        EXPECT_EQ(columns[9].nullable, SQL_NULLABLE);   // UNSIGNED_ATTRIBUTE
        EXPECT_EQ(columns[10].nullable, SQL_NO_NULLS);  // FIXED_PREC_SCALE
        // Index 17 is NUM_PREC_RADIX, one of the columns absent from the 15-column layout.
        EXPECT_EQ(columns[17].conciseType, SQL_INTEGER);
    }
}

// One requested code can yield several rows, since five service types share SQL_VARCHAR and five
// share SQL_WVARCHAR. The two interval types are served when asked for by code, although the
// SQL_ALL_TYPES list does not contain them.
TEST(TypeInfoFetcherTest, SingleTypes) {
    struct Case {
        int16_t type;
        std::vector<std::string> names;
        // Runs parallel to names: sizes[i] is the COLUMN_SIZE expected for names[i], so both lists
        // need the same length.
        std::vector<std::string> sizes;
    };
    const Case cases[] = {
        {SQL_VARCHAR,
         {"'varchar'", "'string'", "'array'", "'map'", "'struct'"},
         {"65535", "255", "65535", "65535", "65535"}},
        {SQL_WVARCHAR,
         {"'varchar'", "'string'", "'array'", "'map'", "'struct'"},
         {"65535", "255", "65535", "65535", "65535"}},
        {SQL_CHAR, {"'char'"}, {"255"}},
        {SQL_WCHAR, {"'char'"}, {"255"}},
        {SQL_TYPE_TIMESTAMP, {"'timestamp'"}, {"32"}},
        {SQL_DATE, {"'date'"}, {"10"}},
        {SQL_REAL, {"'float'"}, {"24"}},
        {SQL_INTERVAL_YEAR_TO_MONTH, {"'interval year to month'"}, {"13"}},
        {SQL_INTERVAL_DAY_TO_SECOND, {"'interval day to second'"}, {"23"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Fixture f(SQL_OV_ODBC3, c.type);
        TypeInfoFetcher fetcher(f.settings, f.parameters);
        auto rows = ReadAll(fetcher);
        // Stops here on a count mismatch, as the loop uses the row index on both expected lists.
        ASSERT_EQ(rows.size(), c.names.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i][0], c.names[i]);
            // DATA_TYPE repeats the code that was asked for: SQL_DATE returns 9 and is not turned
            // into SQL_TYPE_DATE, 91.
            EXPECT_EQ(rows[i][1], std::to_string(c.type));
            EXPECT_EQ(rows[i][2], c.sizes[i]);
        }
    }
    // The interval rows: character rules off, every type-dependent cell NULL.
    Fixture f(SQL_OV_ODBC3, SQL_INTERVAL_DAY_TO_SECOND);
    TypeInfoFetcher fetcher(f.settings, f.parameters);
    // SQL_DATA_TYPE repeats 110 and the sub-code is NULL, unlike date rows, where 91 becomes 9
    // with sub-code 1.
    EXPECT_EQ(ReadAll(fetcher),
              (std::vector<Row>{{"'interval day to second'", "110", "23", "-", "-", "-", "1", "0", "2", "-", "0", "-",
                                 "'interval day to second'", "-", "-", "110", "-", "-", "-"}}));
}

// An unsupported code is not an error: construction succeeds, the result set exists with its full
// 19 columns, and the first move finds no row. SQL_FLOAT belongs here because the service type
// float is listed under SQL_REAL.
TEST(TypeInfoFetcherTest, UnsupportedTypesGiveAnEmptyResult) {
    for (int type : {SQL_TYPE_TIME, SQL_NUMERIC, SQL_LONGVARCHAR, SQL_GUID, SQL_FLOAT, SQL_WLONGVARCHAR, SQL_BINARY,
                     SQL_LONGVARBINARY, SQL_TIME, SQL_INTERVAL_YEAR, SQL_INTERVAL_SECOND, SQL_INTERVAL_DAY_TO_HOUR,
                     SQL_INTERVAL_MINUTE_TO_SECOND, 1234, -99}) {
        SCOPED_TRACE(type);
        // The loop variable is int, so the code is narrowed for the fixture; every value in the
        // list fits 16 bits.
        Fixture f(SQL_OV_ODBC3, static_cast<int16_t>(type));
        TypeInfoFetcher fetcher(f.settings, f.parameters);
        EXPECT_TRUE(fetcher.IsResultSetExist());
        EXPECT_EQ(fetcher.GetColumnDescriptions().size(), 19u);
        EXPECT_FALSE(fetcher.MoveToNextLine());
    }
}

// Starts from the default rows and alters only COLUMN_SIZE, so a setting that leaked into varchar,
// char or any other cell would break the comparison.
TEST(TypeInfoFetcherTest, LengthSettingsChangeOnlyTheirRows) {
    Fixture f(SQL_OV_ODBC3, SQL_ALL_TYPES);
    f.settings.SetParameter("StringColumnLength", "1000");
    f.settings.SetParameter("ComplexTypeColumnLength", "4096");
    TypeInfoFetcher fetcher(f.settings, f.parameters);
    std::vector<Row> expected = kAllTypes;
    for (Row& row : expected) {
        // Matches by name, not by code, because each of these types occurs twice, under -9 and
        // under 12. The quotes belong to the text made by CellText.
        if (row[0] == "'string'") row[2] = "1000";
        if (row[0] == "'array'" || row[0] == "'map'" || row[0] == "'struct'") row[2] = "4096";
    }
    EXPECT_EQ(ReadAll(fetcher), expected);
}

// The length is read while the fetcher is being built, so a value that is not a number surfaces
// there and not at the first row. The test leaves the exception type open.
TEST(TypeInfoFetcherTest, UnreadableLengthSettingFailsConstruction) {
    Fixture f(SQL_OV_ODBC3, SQL_ALL_TYPES);
    f.settings.SetParameter("StringColumnLength", "lots");
    EXPECT_ANY_THROW(TypeInfoFetcher(f.settings, f.parameters));
}

}  // namespace
