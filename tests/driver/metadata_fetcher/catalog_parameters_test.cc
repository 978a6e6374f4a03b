// Catalog arguments: search patterns, identifiers and table-type lists.
#include <gtest/gtest.h>

#include <string>

#include "metadata_fetcher/metadata_utils.h"

namespace {

// Runs a name through the same three steps in pattern mode: the argument becomes an ECMAScript
// expression, the expression is compiled, and the name is tested against the result. The `false`
// asks for a match that respects case, which is why "Sales" must not match "sales" in the table
// below. Note that the name comes first in IsResultMatchFilter, while these helpers take the
// argument first.
bool PatternMatches(const std::string& pattern, const std::string& name) {
    return IsResultMatchFilter(name, CompileCatalogExpression(ConvertOdbcPatternToECMAScript(pattern), false));
}

// The identifier counterpart: a different conversion, which treats '%' and '_' as ordinary
// characters, and `true` to ignore case. Both must change together, since an identifier compiled
// with `false` would fail the "Sales" against "SALES" row.
bool IdentifierMatches(const std::string& identifier, const std::string& name) {
    return IsResultMatchFilter(name, CompileCatalogExpression(ConvertOdbcCatalogParamToIdentifier(identifier), true));
}

// One row of a table: the argument as an application would pass it, a candidate name, and whether
// the two should match. The strings are C literals, so each backslash in an argument is written
// twice.
struct MatchCase {
    const char* argument;
    const char* name;
    bool matches;
};

TEST(CatalogParametersTest, SearchPatterns) {
    const MatchCase cases[] = {
        {"%", "", true},
        {"%", "anything at all", true},
        {"_", "x", true},
        {"_", "xy", false},
        {"sales%", "sales_2024", true},
        {"sales%", "presales", false},
        {"a_b", "axb", true},
        {"a\\_b", "a_b", true},
        {"a\\_b", "axb", false},
        {"a\\%", "a%", true},
        {"a\\%", "abc", false},
        {"a\\\\_", "a\\x", true},  // escaped backslash, then a wildcard
        {"a\\\\_", "a\\", false},
        {"", "", true},
        {"", "x", false},
        {"Sales", "sales", false},  // patterns keep case
        // Regular-expression metacharacters stand for themselves.
        {"a.b", "a.b", true},
        {"a.b", "axb", false},
        {"t(1", "t(1", true},
        {"a[b", "a[b", true},
        {"x+y*", "x+y*", true},
        {"x+y*", "xxyy", false},
        {"^a|b$", "^a|b$", true},
        {"^a|b$", "a", false},
        {"{1}?", "{1}?", true},
        {"a]b)c}$", "a]b)c}$", true},
        {"a\\b", "a\\b", true},    // a backslash before another character is itself
        {"end\\", "end\\", true},  // as is a trailing one
        {"caf\xc3\xa9%", "caf\xc3\xa9s", true},
        // Wildcards match line breaks like any other character.
        {"%", "two\nlines", true},
        {"%", "\r\n", true},
        {"a_b", "a\nb", true},
        {"a_b", "a\rb", true},
        {"sales%", "sales\r\n2024", true},
        {"%_", "\n", true},
    };
    for (const MatchCase& c : cases) {
        EXPECT_EQ(PatternMatches(c.argument, c.name), c.matches)
            << "pattern '" << c.argument << "' name '" << c.name << "'";
    }
}

TEST(CatalogParametersTest, Identifiers) {
    // Trimming is one-sided: trailing blanks, tabs and line ends go, leading ones count. With a
    // pair of quotation marks only the text between them is kept, including its trailing blank,
    // yet case is still ignored there.
    const MatchCase cases[] = {
        {"Sales", "sales", true},
        {"Sales", "SALES", true},
        {"Sales", "Sales", true},
        {"Sales", "Sale", false},
        {"orders  \t\r\n", "orders", true},  // trailing white space dropped
        {"  orders", "orders", false},       // leading kept
        {"  orders", "  ORDERS", true},
        {"\"My Table \"", "my table ", true},  // quoted: inner blanks kept
        {"x\"My Table\"y", "my table", true},  // outside the quotes dropped
        {"a\"b", "a\"b", true},                // one quotation mark stays
        {"a%", "a%", true},                    // wildcards are ordinary
        {"a%", "abc", false},
        {"a_b", "axb", false},
        {"a\\b", "a\\b", true},
        {"a.b", "axb", false},
        {"t(1", "T(1", true},
        {"a[b", "a[b", true},
    };
    for (const MatchCase& c : cases) {
        EXPECT_EQ(IdentifierMatches(c.argument, c.name), c.matches)
            << "identifier '" << c.argument << "' name '" << c.name << "'";
    }
}

TEST(CatalogParametersTest, TableTypeLists) {
    // A lone '%' becomes [\s\S]* and not .* because the ECMAScript dot does not match line
    // terminators; the "LINE\nBREAK" row below relies on this.
    EXPECT_EQ(ConvertOdbcArgumentListToECMAScriptPattern("%"), R"([\s\S]*)");
    EXPECT_EQ(ConvertOdbcArgumentListToECMAScriptPattern("TABLE,VIEW"), "TABLE|VIEW");
    EXPECT_EQ(ConvertOdbcArgumentListToECMAScriptPattern("'TABLE', 'VIEW'"), "TABLE|VIEW");
    EXPECT_EQ(ConvertOdbcArgumentListToECMAScriptPattern("  TABLE  "), "TABLE");
    EXPECT_EQ(ConvertOdbcArgumentListToECMAScriptPattern("TABLE,"), "TABLE");
    // Empty items are not treated alike: a trailing comma adds nothing, but a leading one leaves
    // an empty alternative, so ",TABLE" also matches an empty type.
    EXPECT_EQ(ConvertOdbcArgumentListToECMAScriptPattern(",TABLE"), "|TABLE");
    EXPECT_EQ(ConvertOdbcArgumentListToECMAScriptPattern("SYSTEM TABLE"), "SYSTEM TABLE");
    EXPECT_EQ(ConvertOdbcArgumentListToECMAScriptPattern(""), "");

    struct Case {
        const char* list;
        const char* type;
        bool matches;
    };
    // '%' is a wildcard only when it is the whole list. In "%,VIEW" it is a literal item, so that
    // list accepts a type named "%" but not "TABLE". The alternatives are also matched whole,
    // hence "TAB" fails against "TABLE,VIEW".
    const Case cases[] = {
        {"%", "TABLE", true},       {"TABLE,VIEW", "VIEW", true}, {"TABLE,VIEW", "TAB", false},
        {"%", "LINE\nBREAK", true}, {",TABLE", "", true},         {"%,VIEW", "TABLE", false},
        {"%,VIEW", "%", true},      {"T.BLE", "TABLE", false},    {"T.BLE", "T.BLE", true},
        {"(TABLE", "(TABLE", true},
    };
    for (const Case& c : cases) {
        auto expression = CompileCatalogExpression(ConvertOdbcArgumentListToECMAScriptPattern(c.list), false);
        EXPECT_EQ(IsResultMatchFilter(c.type, expression), c.matches) << c.list << " / " << c.type;
    }
}

TEST(CatalogParametersTest, BuildsParametersForBothModes) {
    // The last argument picks the mode for the whole set: 0 gives case-sensitive patterns, 1
    // case-insensitive identifiers. Each argument has its own compiled expression, so each is
    // probed separately.
    MetadataParameters pattern = GetCatalogParameters("cat%", "sch_", "t(1", "c.1", "'TABLE', 'VIEW'", 0);
    EXPECT_FALSE(pattern.identifierMode);
    EXPECT_TRUE(IsResultMatchFilter("catalog", pattern.catalog));
    EXPECT_TRUE(IsResultMatchFilter("sch1", pattern.schema));
    EXPECT_TRUE(IsResultMatchFilter("t(1", pattern.table));
    EXPECT_FALSE(IsResultMatchFilter("T(1", pattern.table));
    EXPECT_TRUE(IsResultMatchFilter("c.1", pattern.column));
    EXPECT_FALSE(IsResultMatchFilter("cx1", pattern.column));
    EXPECT_TRUE(IsResultMatchFilter("TABLE", pattern.tableType));
    EXPECT_FALSE(IsResultMatchFilter("table", pattern.tableType));
    EXPECT_EQ(pattern.dataType, 0);

    // The inputs show each identifier rule once: '%' is literal, quotation marks are removed, and
    // the blank after "a.b" is dropped while its dot stays literal.
    MetadataParameters ids = GetCatalogParameters("Cat%", "\"Sch\"", "a.b ", "Col", "table", 1);
    EXPECT_TRUE(ids.identifierMode);
    EXPECT_TRUE(IsResultMatchFilter("cat%", ids.catalog));
    EXPECT_FALSE(IsResultMatchFilter("catalog", ids.catalog));
    EXPECT_TRUE(IsResultMatchFilter("SCH", ids.schema));
    EXPECT_TRUE(IsResultMatchFilter("A.B", ids.table));
    EXPECT_FALSE(IsResultMatchFilter("axb", ids.table));
    EXPECT_TRUE(IsResultMatchFilter("col", ids.column));
    // The mode reaches the type list too: lower-case "table" accepts "TABLE" here, whereas in
    // pattern mode the case has to agree.
    EXPECT_TRUE(IsResultMatchFilter("TABLE", ids.tableType));
}

TEST(CatalogParametersTest, NameAndPatternArgumentsOfTheOtherCatalogFunctions) {
    struct Case {
        const char* argument;
        const char* name;
        bool nameMatches;
        bool patternMatches;
    };
    // Each row is compiled both ways. "a%" against "abc" fails as a name but matches as a pattern,
    // and "a%%b" matches "ab" only as a pattern, because the wildcard run may stand for nothing.
    // "(.*)+$" would match "x" if it reached the expression engine unescaped.
    const Case cases[] = {
        {"a.b", "a.b", true, true},
        {"a.b", "axb", false, false},
        {"t(1", "t(1", true, true},
        {"a[b", "a[b", true, true},
        {"a%", "a%", true, true},
        {"a%", "abc", false, true},
        {"a_c", "abc", false, true},
        {"(.*)+$", "x", false, false},
        // A run of '%' is one wildcard: no backtracking through every split.
        {"%%%%%%%%%%%%%%%%%%%%%%%%x", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false, false},
        {"a%%b", "a%%b", true, true},
        {"a%%b", "ab", false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsResultMatchFilter(c.name, CompileCatalogName(c.argument)), c.nameMatches) << c.argument;
        EXPECT_EQ(IsResultMatchFilter(c.name, CompileCatalogPattern(c.argument)), c.patternMatches) << c.argument;
    }
}

}  // namespace
