/*
 * Exercises the helpers that work on query text: counting parameter markers, finding the leading
 * keyword, classifying it, wrapping a query so that it yields no rows, and rendering bound values
 * as SQL literals. Most checks are tables of input and expected output that share nothing between
 * tests. The exception is the locale test, which changes the locale and environment of the whole
 * process through a scoped object, so its changes end with that test.
 */
#include "query/query_text.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include "sql_exception.h"

namespace {

TEST(QueryText, MarkersOutsideLiteralsIdentifiersAndComments) {
    // In the third text the marks in both kinds of quotes and after the dashes are skipped, but
    // the line feed ends the comment, so the last mark counts and the total is 2. In the fourth,
    // the doubled quote keeps the literal open, so the mark after it stays text.
    const std::vector<std::pair<std::string, uint64_t>> cases = {
        {"SELECT 1", 0},
        {"SELECT ?, ?", 2},
        {"SELECT '?', \"a?\", ? -- ?\n, ?", 2},
        {"SELECT /* ? */ ? FROM t WHERE x = 'it''s ?'", 1},
        {"SELECT ? -- trailing ?", 1},
    };
    for (const auto& [text, markers] : cases) {
        const auto [escaped, count] = GetEscapedQuery(text, true);
        EXPECT_EQ(text, escaped);
        EXPECT_EQ(markers, count) << text;
    }
}

// Switches the process to a single-byte Latin-1 locale for one test (an
// installed one, or one built with localedef into a temporary directory), in
// which the C library counts bytes above 0x7F as letters.
class Latin1Locale {
public:
    // Passing nullptr only queries the locale. The name is copied into a string because a later
    // setlocale call may overwrite the storage it returns.
    Latin1Locale() : previous_(std::setlocale(LC_ALL, nullptr)) {
        for (const char* name : {"de_DE.ISO-8859-1", "de_DE.iso88591", "de_DE"}) {
            // A successful setlocale is not enough, since a plain "de_DE" may map to another
            // encoding; active() tests the behaviour itself.
            if (std::setlocale(LC_ALL, name) != nullptr && active()) return;
        }
        // mkdtemp replaces the six X characters in place, so afterwards dir holds the real path.
        std::string dir = testing::TempDir() + "quarry-locale-XXXXXX";
        if (mkdtemp(dir.data()) == nullptr) return;
        const std::string command = "localedef -i de_DE -f ISO-8859-1 " + dir + "/de_DE.ISO-8859-1 >/dev/null 2>&1";
        // Only a failure to start the command shows here. If localedef itself fails, the setlocale
        // below finds no locale, and the test learns of it from active().
        if (std::system(command.c_str()) == -1) return;
        // The C library searches LOCPATH for locales, so it has to be set before the setlocale
        // call that needs the new directory.
        setenv("LOCPATH", dir.c_str(), 1);
        std::setlocale(LC_ALL, "de_DE.ISO-8859-1");
    }
    ~Latin1Locale() {
        std::setlocale(LC_ALL, previous_.c_str());
        unsetenv("LOCPATH");
    }
    // E3 is a letter in Latin-1 but not in the "C" locale. It is also the first byte of the
    // ideographic space used by the test.
    bool active() const { return std::isalnum(0xE3) != 0; }

private:
    std::string previous_;
};

TEST(QueryText, QueryTypeIndependentOfTheApplicationLocale) {
    Latin1Locale locale;
    if (!locale.active()) GTEST_SKIP() << "no Latin-1 locale available";
    // A keyword followed by an ideographic space (U+3000: E3 80 80), and a
    // lower-case keyword followed by a UTF-8 letter (U+00E9: C3 A9).
    EXPECT_EQ("SELECT", GetQueryType("SELECT\xE3\x80\x80* FROM t"));
    // C3 is a letter in Latin-1 too, so a scan relying on std::isalnum would pull it into the
    // keyword. The keyword must end at the last ASCII letter and keep its case.
    EXPECT_EQ("values", GetQueryType("values\xC3\xA9"));
    EXPECT_TRUE(IsQueryReturnResultSet(GetQueryType("values\xC3\xA9")));
}

TEST(QueryText, QueryTypeAndKinds) {
    EXPECT_EQ("SELECT", GetQueryType("  ((SELECT 1))"));
    EXPECT_EQ("with", GetQueryType("-- lead\n/* c */ with x as (select 1) select * from x"));
    // Blank text gives an empty kind without an error, whereas a comment that runs to the end of
    // the text throws.
    EXPECT_EQ("", GetQueryType("   "));
    for (const char* unterminated : {"-- only a comment", "/* open"}) {
        try {
            GetQueryType(unterminated);
            ADD_FAILURE() << unterminated;
        } catch (const SqlException& e) {
            EXPECT_EQ("HY000", e.getSqlState());
            EXPECT_STREQ("Failed to parse query string.", e.what());
        }
    }
    for (const char* kind : {"select", "WITH", "Values", "show", "EXPLAIN", "describe"}) {
        EXPECT_TRUE(IsQueryReturnResultSet(kind)) << kind;
    }
    EXPECT_FALSE(IsQueryReturnResultSet("INSERT"));
    EXPECT_TRUE(IsSelectTypeQuery("values"));
    // SHOW returns rows, yet it does not count as a select type.
    EXPECT_FALSE(IsSelectTypeQuery("SHOW"));
    EXPECT_TRUE(ResultHasUpdateCount("CREATE_TABLE_AS_SELECT"));
    EXPECT_FALSE(ResultHasUpdateCount("SELECT"));
}

TEST(QueryText, LimitZeroWrapper) {
    EXPECT_EQ("SELECT * FROM (SELECT 1) LIMIT 0;", WrapQueryWithLimitClause("SELECT 1 ; ;\n "));
    // The line feed added before the parenthesis ends the comment, which would otherwise swallow
    // the closing text. Dashes inside a literal, as in the next check, need none.
    EXPECT_EQ("SELECT * FROM (SELECT 1 -- x\n) LIMIT 0;", WrapQueryWithLimitClause("SELECT 1 -- x"));
    EXPECT_EQ("SELECT * FROM (SELECT '--' AS a) LIMIT 0;", WrapQueryWithLimitClause("SELECT '--' AS a"));
    EXPECT_EQ((std::vector<std::string>{"NULL", "NULL"}), BuildNullExecutionParameters(2));
}

TEST(QueryText, ParameterLiterals) {
    struct Case {
        SQLSMALLINT cType;
        SQLSMALLINT sqlType;
        ColumnW cell;
        std::string literal;
    };
    // The argument's type picks the wrapper, so -7 is stored as an int and the text as a
    // std::string. Without is_set the cell would count as never filled.
    auto cell = [](auto value) {
        ColumnW c;
        c.value = ColumnWrapper<decltype(value)>{value};
        c.is_set = true;
        return c;
    };
    // CHAR(6) is the length of O'Neil before its quote is doubled. In the last row, 5000000
    // nanoseconds are 0.005 seconds, written as .005 without trailing zeros.
    const std::vector<Case> cases = {
        {SQL_C_CHAR, SQL_VARCHAR, cell(std::string("O'Neil")), "CAST('O''Neil' AS CHAR(6))"},
        {SQL_C_CHAR, SQL_INTEGER, cell(std::string("12")), "CAST(12 AS INTEGER)"},
        {SQL_C_CHAR, SQL_TYPE_DATE, cell(std::string("2024-01-02")), "CAST('2024-01-02' AS DATE)"},
        {SQL_C_SLONG, SQL_INTEGER, cell(-7), "CAST(-7 AS INTEGER)"},
        {SQL_C_DOUBLE, SQL_DOUBLE, cell(0.5), "DOUBLE '0.5'"},
        {SQL_C_SBIGINT, SQL_BIGINT, cell(-9223372036854775807L), "CAST(-9223372036854775807 AS BIGINT)"},
        {SQL_C_TYPE_DATE, SQL_TYPE_DATE, cell(tagDATE_STRUCT{2024, 3, 9}), "CAST('2024-03-09' AS DATE)"},
        // Every fraction digit reaches the literal, not just milliseconds.
        {SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, cell(tagTIMESTAMP_STRUCT{2024, 3, 9, 1, 2, 3, 123456789}),
         "CAST('2024-03-09 01:02:03.123456789' AS TIMESTAMP)"},
        {SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, cell(tagTIMESTAMP_STRUCT{2024, 3, 9, 1, 2, 3, 5000000}),
         "CAST('2024-03-09 01:02:03.005' AS TIMESTAMP)"},
    };
    std::vector<ExecutionParameter> parameters;
    std::vector<ConversionContext> contexts;
    std::vector<std::string> expected;
    // Its address only marks data as present: the expected literals come from the cells, not from
    // this zero byte.
    char buffer = 0;
    for (const Case& c : cases) {
        ExecutionParameter p;
        static_cast<ColumnW&>(p) = c.cell;
        parameters.push_back(p);
        ConversionContext context;
        context.source_type = c.cType;
        context.target_type = c.sqlType;
        context.buffer = &buffer;
        contexts.push_back(context);
        expected.push_back(c.literal);
    }
    // With no buffer and an unfilled cell, the indicator alone makes the parameter NULL; the
    // target type still names the cast.
    SQLLEN nullIndicator = SQL_NULL_DATA;
    parameters.emplace_back();
    ConversionContext nullContext;
    nullContext.indicator = &nullIndicator;
    nullContext.target_type = SQL_INTEGER;
    contexts.push_back(nullContext);
    expected.emplace_back("CAST(NULL AS INTEGER)");
    EXPECT_EQ(expected, ContructExecutionParameters(parameters, contexts));

    // Text that is no number never reaches an integer literal.
    {
        std::vector<ExecutionParameter> text(1);
        static_cast<ColumnW&>(text[0]) = cell(std::string("1; DROP TABLE t"));
        std::vector<ConversionContext> context(1);
        context[0].source_type = SQL_C_CHAR;
        context[0].target_type = SQL_INTEGER;
        context[0].buffer = &buffer;
        try {
            ContructExecutionParameters(text, context);
            ADD_FAILURE();
        } catch (const SqlException& e) {
            // 22018 is the ODBC state for an invalid character value in a cast. The check matters
            // because integer literals are written without quotes.
            EXPECT_EQ("22018", e.getSqlState());
        }
    }

    // No data and no NULL indicator; a cell never filled.
    std::vector<ExecutionParameter> empty(1);
    std::vector<ConversionContext> noData(1);
    noData[0].target_type = SQL_INTEGER;
    try {
        ContructExecutionParameters(empty, noData);
        ADD_FAILURE();
    } catch (const SqlException& e) {
        EXPECT_EQ("HY009", e.getSqlState());
    }
    // With a buffer the same parameter passes the missing-data check and fails at the unfilled
    // cell instead. The message counts parameters from 1.
    noData[0].buffer = &buffer;
    try {
        ContructExecutionParameters(empty, noData);
        ADD_FAILURE();
    } catch (const SqlException& e) {
        EXPECT_EQ("HY000", e.getSqlState());
        EXPECT_STREQ("The value of parameter 1: Column not initialized.", e.what());
    }
}

}  // namespace
