/*
 * Checks how ODBC escape clauses become the service's SQL, how parameter markers are counted, and
 * how a query's leading keywords are read. Tables of cases go through ExpectTranslations, which
 * compares the text and marker count from GetEscapedQuery, or through Failure, which turns the
 * exception of a refused text into an SQLSTATE and message. The name lookups and keyword readers
 * are called directly. Texts are compared exactly, blanks included, so a change in how blanks are
 * copied fails here even when the SQL means the same.
 */
#include "query/escape_sequence.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "query/escape_sequence_helper.h"
#include "sql_exception.h"

namespace {

struct Translation {
    std::string input;
    std::string output;
    uint64_t markers;
};

void ExpectTranslations(const std::vector<Translation>& cases) {
    for (const Translation& c : cases) {
        // Names the input in each failure message, as the checks below share their line numbers
        // across all cases.
        SCOPED_TRACE(c.input);
        try {
            const auto [text, markers] = GetEscapedQuery(c.input, true);
            EXPECT_EQ(text, c.output);
            EXPECT_EQ(markers, c.markers);
        } catch (const std::exception& e) {
            // Recorded as a failure rather than left to escape, so one throwing case does not hide
            // the ones after it.
            ADD_FAILURE() << "threw " << e.what();
        }
    }
}

// What the application sees for a failing text: the SQLSTATE and message.
std::pair<std::string, std::string> Failure(const std::string& text) {
    try {
        GetEscapedQuery(text, true);
    } catch (const SqlException& e) {
        return {e.getSqlState(), e.what()};
    } catch (const std::exception& e) {
        // An exception without an SQLSTATE of its own is given HY000, so an expected HY000 does
        // not show which of the two exception types was thrown.
        return {"HY000", e.what()};
    }
    // An empty SQLSTATE matches no expected failure, so a text that translates where it should be
    // refused fails the comparison.
    return {"", "no error"};
}

TEST(EscapeSequence, LiteralOuterJoinAndEscapeClauses) {
    // The keyword is replaced, the braces go and the body keeps its blanks. "{oj a" drops only
    // "oj", so the blank before "a" joins the one after FROM and two appear. In the last case the
    // body ends with a blank and the text after the clause is " }", which gives two blanks and a
    // brace: a closing brace with no opener is ordinary text.
    ExpectTranslations({
        {"SELECT * FROM t WHERE d = {d '2024-01-31'}", "SELECT * FROM t WHERE d = DATE '2024-01-31'", 0},
        {"{D '2024-01-31'}", "DATE '2024-01-31'", 0},
        {"{t '10:00:00'}", "TIME '10:00:00'", 0},
        {"{ts '2024-01-31 10:00:00' }", "TIMESTAMP '2024-01-31 10:00:00' ", 0},
        {"{INTERVAL '1' DAY}", "INTERVAL '1' DAY", 0},
        // Bodies are copied whole: a leading precision and a parenthesised
        // join condition stay.
        {"{INTERVAL '163' HOUR(3)}", "INTERVAL '163' HOUR(3)", 0},
        {"{interval '1-2' YEAR TO MONTH}", "INTERVAL '1-2' YEAR TO MONTH", 0},
        {"name LIKE 'a\\_%' {escape '\\'}", "name LIKE 'a\\_%' ESCAPE '\\'", 0},
        {"SELECT * FROM {oj a LEFT OUTER JOIN b ON a.k = b.k}", "SELECT * FROM  a LEFT OUTER JOIN b ON a.k = b.k", 0},
        {"SELECT * FROM {oj a LEFT OUTER JOIN b ON (a.k = b.k) AND f(a.x, b.y) = ?}",
         "SELECT * FROM  a LEFT OUTER JOIN b ON (a.k = b.k) AND f(a.x, b.y) = ?", 1},
        // Clauses nested in any clause are translated.
        {"{oj a LEFT OUTER JOIN b ON {fn UCASE(a.k)} = b.k}", " a LEFT OUTER JOIN b ON UPPER(a.k) = b.k", 0},
        {"{d {fn CURDATE()}}", "DATE CURRENT_DATE", 0},
        {"{fn UCASE({fn LCASE(x)})}", "UPPER(LOWER(x))", 0},
        {"SELECT 'it''s', {fn UCASE(x)}", "SELECT 'it''s', UPPER(x)", 0},
        {"{ d '2024-01-31' } }", "DATE '2024-01-31'  }", 0},
    });
}

TEST(EscapeSequence, MarkersOutsideLiteralsIdentifiersAndComments) {
    // In the fourth case the question marks in the literal, the quoted identifier, the line
    // comment and the block comment are skipped, and only the last one counts. A quote of one kind
    // inside the other opens nothing, so the marker after "it's" is still found. Braces follow the
    // same rule: those inside quotes or comments start no clause.
    ExpectTranslations({
        {"abc", "abc", 0},
        {"", "", 0},
        {"SELECT ?, ?", "SELECT ?, ?", 2},
        {"SELECT '? {d x}', \"a?\" -- ? {\n/* ? } */ ?", "SELECT '? {d x}', \"a?\" -- ? {\n/* ? } */ ?", 1},
        {"SELECT \"it's\" = ?", "SELECT \"it's\" = ?", 1},
        {"SELECT 'a\"b' = ?", "SELECT 'a\"b' = ?", 1},
        // "/*/" is a whole comment; a comment's closing "/" opens nothing.
        {"/*/ ? */ ?", "/*/ ? */ ?", 2},
        {"SELECT /* c */* FROM t WHERE a = ?", "SELECT /* c */* FROM t WHERE a = ?", 1},
        {"SELECT ? -- trailing ?", "SELECT ? -- trailing ?", 1},
        {"SELECT {fn ABS(?)} + {fn MOD(?, {fn ABS(?)})}", "SELECT ABS(?) + MOD(?,  ABS(?))", 3},
        {"{d '2024-01-31'} = ? }", "DATE '2024-01-31' = ? }", 1},
    });
    // Without escape processing the text is kept and only markers count.
    const auto [text, markers] = GetEscapedQuery("{d '2024-01-31'} = ? AND '?' = \"?\"", false);
    EXPECT_EQ(text, "{d '2024-01-31'} = ? AND '?' = \"?\"");
    // Two of the three question marks are quoted; skipping quoted text does not depend on escape
    // processing.
    EXPECT_EQ(markers, 1u);
}

TEST(EscapeSequence, RefusedAndMalformedClauses) {
    // The message depends on where the name stands: a known but refused clause keyword, an unknown
    // clause keyword, or a function inside {fn ...}. Names are repeated in the letter case of the
    // text. A brace inside a literal does not close a clause, so "{fn UCASE('}')" lacks its
    // closing brace. RANDOM is refused as input although RAND translates to it, since the names
    // accepted are ODBC's and not the service's.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"{call p(?)}", "Quarry doesn't support function: call"},
        {"{CALL p}", "Quarry doesn't support function: CALL"},
        {"{?= call p(?)}", "Quarry doesn't support function: call"},
        {"{guid 'a'}", "Quarry doesn't support function: guid"},
        {"{soundex x}", "Quarry doesn't support function: soundex"},
        {"SELECT {foo bar} 1", "Unsupported escape clause: foo"},
        {"SELECT { x }", "Unsupported escape clause: x"},
        {"SELECT {} 1", "Unsupported escape clause: "},
        {"SELECT {d '2024-01-31'", "Required  symbol '}' is not found!"},
        {"SELECT {", "Required  symbol '}' is not found!"},
        {"SELECT {fn UCASE('}')", "Required  symbol '}' is not found!"},
        {"{fn ASCII(s)}", "Unsupported function: ASCII"},
        {"{fn BIT_LENGTH(s)}", "Unsupported function: BIT_LENGTH"},
        {"{fn RANDOM()}", "Unsupported function: RANDOM"},
        {"{fn ABS(x, y)}", "Incorrect number of arguments: "},
        {"{fn CURDATE}", "Incorrect number of arguments: "},
        {"{fn ROUND(x,1,2)}", "Incorrect number of arguments: "},
        {"{fn LOCATE('b')}", "Incorrect number of arguments!"},
        {"{fn TIMESTAMPADD(SQL_TSI_CENTURY, 1, ts)}", "Couldn't find date for: SQL_TSI_CENTURY"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(Failure(text), std::make_pair(std::string("HY000"), std::string(message))) << text;
    }
    // Kept out of the table because its SQLSTATE is HY004, while the loop expects HY000
    // throughout.
    EXPECT_EQ(Failure("{fn CONVERT(x, SQL_GUID)}"),
              std::make_pair(std::string("HY004"), std::string("Invalid SQL data type")));
}

// Every function of the four generic sets.
TEST(EscapeSequence, GenericFunctions) {
    std::vector<Translation> cases;
    // These names pass through unchanged. One argument is enough for the test even where it makes
    // no sense, as in POSITION(x): the meaning of an argument is left to the service.
    for (const char* name : {"ABS",     "ACOS",    "ASIN", "ATAN", "CEILING", "COS",   "DEGREES", "EXP",     "FLOOR",
                             "LOG10",   "RADIANS", "SIGN", "SIN",  "SQRT",    "TAN",   "HOUR",    "MINUTE",  "MONTH",
                             "QUARTER", "SECOND",  "WEEK", "YEAR", "NOW",     "LTRIM", "RTRIM",   "POSITION"}) {
        cases.push_back({std::string("{fn ") + name + "(x)}", std::string(name) + "(x)", 0});
    }
    ExpectTranslations(cases);
    // Copied names keep their letter case (abs), while renamed ones take the service's spelling
    // (ucase gives UPPER). Two arguments are joined with a comma and a blank, and each keeps its
    // own blanks, so "a, b" comes out with two blanks and "y,x" with one. COT needs its outer
    // parentheses: with TAN(x) = 2, 1/(1/2) is 2, but 1/1/2 would be 0.5.
    ExpectTranslations({
        {"{fn abs(x)}", "abs(x)", 0},
        {"{fn NOW()}", "NOW()", 0},
        {"{fn LTRIM( name )}", "LTRIM( name )", 0},
        {"{fn POSITION('a' IN s)}", "POSITION('a' IN s)", 0},
        // Renamed, one argument.
        {"{fn char(65)}", "CHR(65)", 0},
        {"{fn CHAR_LENGTH(s)}", "LENGTH(s)", 0},
        {"{fn CHARACTER_LENGTH(s)}", "LENGTH(s)", 0},
        {"{fn COT(x)}", "(1/TAN(x))", 0},
        {"SELECT 1/{fn COT(x)}", "SELECT 1/(1/TAN(x))", 0},
        {"{fn LCASE(s)}", "LOWER(s)", 0},
        {"{fn LENGTH(s)}", "LENGTH(s)", 0},
        {"{fn LOG(x)}", "LN(x)", 0},
        {"{fn RAND()}", "RANDOM()", 0},
        {"{fn ucase(s)}", "UPPER(s)", 0},
        // Renamed, two arguments.
        {"{fn ATAN2(y,x)}", "ATAN2(y, x)", 0},
        {"{fn MOD(a, b)}", "MOD(a,  b)", 0},
        {"{fn POWER(x,2)}", "POWER(x, 2)", 0},
        {"{fn CONCAT('a',s)}", "CONCAT('a', s)", 0},
        {"{fn TRUNCATE(x, 2)}", "TRUNCATE(x,  2)", 0},
        // Clock functions without parentheses.
        {"{fn CURDATE()}", "CURRENT_DATE", 0},
        {"{fn CURRENT_DATE()}", "CURRENT_DATE", 0},
        {"{fn curtime()}", "CURRENT_TIME", 0},
    });
}

// Every function with a rewrite handler.
TEST(EscapeSequence, RewrittenFunctions) {
    // LOCATE swaps its operands for STRPOS. With a start, searching 'abcb' for 'b' from 3 finds 2
    // in 'cb', and 2 + 3 - 1 = 4; the CASE keeps "not found" at 0 instead of 2.
    // INSERT('abcdef',2,3,'x') joins 'a', 'x' and 'ef'. DAYOFWEEK turns a week ending in day 7
    // into one starting with it: 7 becomes 1, and 1 becomes 2. EXTRACT(SECOND) adds the fraction,
    // so 250000 contributes 0.25. CONVERT without a length gives varchar(65535) or char(1), and a
    // timestamp precision is dropped.
    ExpectTranslations({
        {"{fn REPLACE(s,'a','b')}", "REPLACE(s, 'a', 'b')", 0},
        {"{fn PI()}", "PI()", 0},
        {"{fn CURRENT_TIMESTAMP(3)}", "CURRENT_TIMESTAMP", 0},
        {"{fn current_time()}", "current_time", 0},
        {"{fn TIMESTAMPADD(SQL_TSI_DAY, 5, ts)}", "DATE_ADD('day',  5,  ts)", 0},
        {"{fn timestampdiff(SQL_TSI_FRAC_SECOND,a,b)}", "DATE_DIFF('millisecond', a, b)", 0},
        {"{fn TIMESTAMPADD( SQL_TSI_SECOND ,1,t)}", "DATE_ADD('second', 1, t)", 0},
        {"{fn TIMESTAMPADD(SQL_TSI_MINUTE,1,t)}", "DATE_ADD('minute', 1, t)", 0},
        {"{fn TIMESTAMPADD(SQL_TSI_HOUR,1,t)}", "DATE_ADD('hour', 1, t)", 0},
        {"{fn TIMESTAMPADD(SQL_TSI_WEEK,1,t)}", "DATE_ADD('week', 1, t)", 0},
        {"{fn TIMESTAMPADD(SQL_TSI_MONTH,1,t)}", "DATE_ADD('month', 1, t)", 0},
        {"{fn TIMESTAMPADD(SQL_TSI_QUARTER,1,t)}", "DATE_ADD('quarter', 1, t)", 0},
        {"{fn TIMESTAMPDIFF(sql_tsi_year,a,b)}", "DATE_DIFF('year', a, b)", 0},
        {"{fn EXTRACT(SECOND FROM ts)}", "EXTRACT(SECOND FROM ts) + CAST(DATE_FORMAT( ts, '%f') AS DOUBLE) / 1000000.0",
         0},
        {"{fn EXTRACT(YEAR FROM ts)}", "EXTRACT(YEAR FROM ts)", 0},
        {"{fn EXTRACT(second FROM ts)}", "EXTRACT(second FROM ts)", 0},
        {"{fn MONTHNAME(d)}", "DATE_FORMAT(CAST(d AS DATE), '%M')", 0},
        {"{fn monthname(d)}", "DATE_FORMAT(CAST(d AS DATE), '%M')", 0},
        {"{fn DAYNAME(d)}", "DATE_FORMAT(CAST(d AS DATE), '%a')", 0},
        {"{fn DAYOFYEAR(d)}", "DAY_OF_YEAR(CAST(d AS DATE))", 0},
        {"{fn DAYOFMONTH(d)}", "DAY_OF_MONTH(CAST(d AS DATE))", 0},
        {"{fn CONVERT(x, SQL_VARCHAR)}", "CAST(x AS varchar(65535))", 0},
        {"{fn CONVERT(x, SQL_CHAR)}", "CAST(x AS char(1))", 0},
        {"{fn CONVERT(x, SQL_WCHAR(4))}", "CAST(x AS char(4))", 0},
        {"{fn CONVERT(x, SQL_WVARCHAR(20))}", "CAST(x AS varchar(20))", 0},
        {"{fn CONVERT(x, SQL_DECIMAL( 10, 2 ))}", "CAST(x AS decimal(10,2))", 0},
        {"{fn CONVERT(x, SQL_DECIMAL)}", "CAST(x AS decimal)", 0},
        {"{fn CONVERT(x, sql_integer)}", "CAST(x AS integer)", 0},
        {"{fn CONVERT(x, SQL_TIMESTAMP(3))}", "CAST(x AS timestamp)", 0},
        {"{fn CONVERT(x, SQL_TYPE_TIMESTAMP)}", "CAST(x AS timestamp)", 0},
        {"{fn CONVERT(x, SQL_BIT)}", "CAST(x AS boolean)", 0},
        {"{fn CONVERT(x, SQL_SMALLINT)}", "CAST(x AS smallint)", 0},
        {"{fn CONVERT(x, SQL_TINYINT)}", "CAST(x AS tinyint)", 0},
        {"{fn CONVERT(x, SQL_BIGINT)}", "CAST(x AS bigint)", 0},
        {"{fn CONVERT(x, SQL_FLOAT)}", "CAST(x AS float)", 0},
        {"{fn CONVERT(x, SQL_DOUBLE)}", "CAST(x AS double)", 0},
        {"{fn CONVERT(x, SQL_REAL)}", "CAST(x AS real)", 0},
        {"{fn CONVERT(x, SQL_DATE)}", "CAST(x AS date)", 0},
        {"{fn CONVERT(x, SQL_TYPE_DATE)}", "CAST(x AS date)", 0},
        {"{fn CONVERT(x, SQL_TIME)}", "CAST(x AS time)", 0},
        {"{fn CONVERT(x, SQL_VARBINARY)}", "CAST(x AS varbinary)", 0},
        {"{fn LEFT(s,3)}", "SUBSTR(s, 1, + 3)", 0},
        {"{fn RIGHT(s,3)}", "SUBSTR(s, -( + 3))", 0},
        {"{fn SUBSTRING(s,2,3)}", "SUBSTR(s, 2, 3)", 0},
        {"{fn LOCATE('b',s)}", "STRPOS(s, 'b')", 0},
        // With a start, the position counts from the start of the whole string.
        {"{fn LOCATE('b',s,2)}",
         "(CASE STRPOS(SUBSTR(s, 2), 'b') WHEN 0 THEN 0 ELSE STRPOS(SUBSTR(s, 2), 'b') + (2) - 1 END)", 0},
        {"{fn INSERT(s,2,3,'x')}", "CONCAT(SUBSTR(s,1 , 2 - 1), 'x', SUBSTR(s, 2 + 3))", 0},
        {"{fn REPEAT('ab',3)}", "array_join(repeat('ab', 3), '', '')", 0},
        {"{fn SPACE(4)}", "array_join(repeat(' ', 4), '', '')", 0},
        {"{fn DAYOFWEEK(d)}", " CASE DAY_OF_WEEK(d) WHEN 7 THEN 1 ELSE DAY_OF_WEEK(d) + 1 END", 0},
        {"{fn ROUND(x)}", "ROUND(x)", 0},
        {"{fn round(x,2)}", "round(x, 2)", 0},
        {"{fn ROUND()}", "ROUND()", 0},
    });
}

// Values are bound to markers in text order: a translation keeps every
// marker of a function's arguments once and in order, or refuses.
TEST(EscapeSequence, MarkersInFunctionArgumentsKeepTheirOrder) {
    // STRPOS would put the searched string first and so swap two markers; a marker as the first
    // argument of LOCATE therefore selects POSITION(? IN ...), which keeps the order. A quoted '?'
    // is no marker and still gives STRPOS. INSERT accepts a marker as its last argument because
    // the rewrite uses that argument once, after the others' first use and with no other marker to
    // overtake.
    ExpectTranslations({
        {"{fn LOCATE(?, name)}", "POSITION(? IN  name)", 1},
        {"{fn LOCATE('b', ?)}", "POSITION('b' IN  ?)", 1},
        {"{fn LOCATE('?', s)}", "STRPOS( s, '?')", 0},
        {"{fn TIMESTAMPADD(SQL_TSI_DAY, ?, ?)}", "DATE_ADD('day',  ?,  ?)", 2},
        {"{fn CONVERT(?, SQL_INTEGER)}", "CAST(? AS integer)", 1},
        {"{fn LEFT(?, ?)}", "SUBSTR(?, 1, +  ?)", 2},
        {"{fn INSERT(s, 2, 1, ?)}", "CONCAT(SUBSTR(s,1 ,  2 - 1),  ?, SUBSTR(s,  2 +  1))", 1},
        {"{fn UCASE({fn LCASE(?)})} = ?", "UPPER(LOWER(?)) = ?", 2},
    });
    // LOCATE with a start, DAYOFWEEK and the first argument of INSERT are written twice by their
    // rewrites, and CURRENT_TIMESTAMP and PI drop their argument. Either would leave the markers
    // out of step with the bound values, so a marker there is refused.
    for (const char* text : {"{fn LOCATE(?, s, 2)}", "{fn DAYOFWEEK(?)}", "{fn INSERT(?, 2, 1, 'x')}",
                             "{fn CURRENT_TIMESTAMP(?)}", "{fn PI(?)}"}) {
        const auto failure = Failure(text);
        EXPECT_EQ(failure.first, "HY000") << text;
        // rfind with position 0 matches only at the beginning, so this checks the prefix and
        // leaves the rest of the message open.
        EXPECT_EQ(failure.second.rfind("Parameter markers cannot be moved, repeated or dropped by function: ", 0), 0u)
            << text << ": " << failure.second;
    }
}

TEST(EscapeSequence, NameLookups) {
    EXPECT_EQ(OdbcToQuarryFunc("substring"), "SUBSTR");
    EXPECT_EQ(OdbcToQuarryFunc("LOCATE"), "STRPOS");
    // The date part comes back with its quotes, ready to be placed in DATE_ADD or DATE_DIFF as a
    // literal.
    EXPECT_EQ(OdbcToQuarryDate("sql_tsi_week"), "'week'");
    EXPECT_EQ(OdbcToQuarryType("SQL_WVARCHAR"), "varchar");
    try {
        OdbcToQuarryFunc("NOPE");
        // Reached only when nothing was thrown; without it a lookup that accepts an unknown name
        // would pass unnoticed.
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Couldn't find function for: NOPE");
    }
    EXPECT_NO_THROW(ThrowOnUnsupportedOdbcEscape("fn"));
    // Names are refused in whatever letter case they come, and the message repeats the caller's
    // spelling.
    for (const char* name : {"GUID", "bit_length", "Ascii", "OCTET_LENGTH", "DIFFERENCE", "SOUNDEX", "call"}) {
        try {
            ThrowOnUnsupportedOdbcEscape(name);
            ADD_FAILURE() << name;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Quarry doesn't support function: ") + name);
        }
    }
}

TEST(EscapeSequence, QueryKinds) {
    // Blanks, opening parentheses and comments before the first word are skipped, and the word
    // keeps its letter case. It ends at a blank, a parenthesis, or a "-" or "/", so "x-" gives
    // "x". A brace does not end or start it specially: "{call p}" gives "{call". Text with nothing
    // but blanks and finished comments gives "" without an error.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"  ( (select x from t))", "select"},
        {"-- note\nWITH a AS (SELECT 1) SELECT * FROM a", "WITH"},
        {"/* c */SHOW TABLES", "SHOW"},
        {"/*/ VALUES 1", "VALUES"},
        {"SELECT(1)", "SELECT"},
        {"DESCRIBE t", "DESCRIBE"},
        {"INSERT INTO t VALUES (1)", "INSERT"},
        {"x-", "x"},
        {"a/", "a"},
        {"{call p}", "{call"},
        {"", ""},
        {" \t\n", ""},
        {"/* a */ -- b\n", ""},
    };
    for (const auto& [text, kind] : cases) EXPECT_EQ(GetQueryType(text), kind) << text;
    // These stop where a comment starts but is not completed: a lone "-" or "/", a line comment
    // with no line break after it, and an unclosed block comment. Compare "-- b\n" above, whose
    // line break makes the result "".
    for (const char* text : {"   -", "/", "-- only a comment", "/* open"}) {
        try {
            GetQueryType(text);
            ADD_FAILURE() << text;
        } catch (const SqlException& e) {
            EXPECT_EQ(e.getSqlState(), "HY000");
            EXPECT_STREQ(e.what(), "Failed to parse query string.");
            EXPECT_EQ(e.getReturnCode(), SQL_ERROR);
        }
    }
}

// The two keywords read as the query kind is read: any letter case, across blanks, line breaks,
// parentheses and both kinds of comment; never an error, as the text is the service's to refuse.
TEST(EscapeSequence, ExplainAnalyzeIsFoundAsTheQueryKindIs) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"EXPLAIN ANALYZE INSERT INTO t VALUES (1)", true},
        {"explain analyze select 1", true},
        {"  -- lead\n( Explain\t/* note */\nAnAlYzE VERBOSE SELECT 1", true},
        {"EXPLAIN--x\nANALYZE SELECT 1", true},
        {"EXPLAIN/**/ANALYZE(SELECT 1)", true},
        {"EXPLAIN SELECT 1", false},
        {"EXPLAIN (TYPE DISTRIBUTED) SELECT 1", false},
        {"EXPLAIN analyzed SELECT 1", false},
        {"EXPLAIN SELECT * FROM analyze", false},
        {"EXPLAIN_ANALYZE", false},
        {"ANALYZE t", false},
        {"SELECT 'EXPLAIN ANALYZE'", false},
        {"EXPLAIN /* open", false},
        {"EXPLAIN -", false},
        {"EXPLAIN", false},
        {"", false},
    };
    for (const auto& [text, found] : cases) EXPECT_EQ(IsExplainAnalyze(text), found) << text;
}

}  // namespace
