/*
 * Pins down how statements are classified, using two separate vocabularies. Full statement type
 * names map to an enum and to two yes-or-no answers, and an unknown name throws. Leading keywords
 * tell whether a query returns rows and whether it can be wrapped, and an unknown keyword simply
 * gives false. The last test covers the wrapper that turns a query into one returning no rows.
 */
#include "query/statement_kind.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(QueryKinds, EveryStatementTypeWithItsTwoAnswers) {
    struct Row {
        const char* name;
        bool columnNames;
        bool updateCount;
    };
    // The order is part of the test: a row's index must equal the numeric value of its enum
    // member, so a new type belongs at the matching position. No row answers yes to both
    // questions, and only SELECT, EXPLAIN and EXECUTE have column names.
    const std::vector<Row> rows = {
        {"SELECT", true, false},
        {"SHOW_FUNCTIONS", false, false},
        {"INSERT", false, true},
        {"UNLOAD", false, true},
        {"DELETE", false, false},
        {"UPDATE", false, false},
        {"MERGE", false, false},
        {"CREATE_TABLE_AS_SELECT", false, true},
        {"EXPLAIN", true, false},
        {"CREATE_DATABASE", false, false},
        {"CREATE_TABLE", false, true},
        {"ALTER_DATABASE_PROPERTIES", false, true},
        {"ALTER_TABLE_RENAME_PARTITION", false, true},
        {"ALTER_TABLE_ADD_PARTITION", false, true},
        {"ALTER_TABLE_DROP_PARTITION", false, true},
        {"ALTER_TABLE_PROPERTIES", false, true},
        {"ALTER_TABLE_SET_LOCATION", false, true},
        {"ALTER_TABLE_UNSET_LOCATION", false, true},
        {"ALTER_TABLE_RENAME", false, true},
        {"ALTER_TABLE_CHANGE_COLUMN", false, true},
        {"ALTER_TABLE_ADD_COLUMN", false, true},
        {"ALTER_TABLE_DROP_COLUMN", false, true},
        {"ALTER_TABLE_REPLACE_COLUMN", false, true},
        {"ALTER_VIEW_QUERY", false, false},
        {"DESCRIBE_TABLE", false, false},
        {"DROP_DATABASE", false, false},
        {"DROP_TABLE", false, true},
        {"SHOW_COLUMNS", false, false},
        {"SHOW_CREATE_TABLE", false, false},
        {"SHOW_DATABASES", false, false},
        {"SHOW_TABLES", false, false},
        {"SHOW_TABLE_PROPERTIES", false, false},
        {"SHOW_PARTITIONS", false, false},
        {"MSCK_REPAIR", false, true},
        {"CREATE_VIEW", false, true},
        {"SHOW_CREATE_VIEW", false, false},
        {"SHOW_CREATE_MATERIALIZED_VIEW", false, false},
        {"DROP_VIEW", false, true},
        {"DESC_VIEW", false, false},
        {"SHOW_VIEWS", false, false},
        {"CREATE_MATERIALIZED_VIEW", false, false},
        {"REFRESH_MATERIALIZED_VIEW", false, false},
        {"DROP_MATERIALIZED_VIEW", false, false},
        {"PREPARE", false, true},
        {"EXECUTE", true, false},
        {"DEALLOCATE", false, true},
        {"OPTIMIZE_COMPACT", false, false},
        {"OPTIMIZE_REWRITE", false, false},
        {"VACUUM_TABLE", false, false},
    };
    // A fatal check, because a missing or extra row would shift the indexes compared below.
    ASSERT_EQ(rows.size(), 49u);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(static_cast<size_t>(ConvertStringToQueryType(rows[i].name)), i);
        EXPECT_EQ(ResultHasColumnNames(rows[i].name), rows[i].columnNames);
        EXPECT_EQ(ResultHasUpdateCount(rows[i].name), rows[i].updateCount);
    }
    // Lookup ignores case, both here and in the answers built on it.
    EXPECT_EQ(ConvertStringToQueryType("create_table_as_select"), QueryType::CREATE_TABLE_AS_SELECT);
    EXPECT_TRUE(ResultHasColumnNames("execute"));
    // Names must match as a whole: a trailing blank or one extra letter is enough to be rejected,
    // and so is the empty name.
    for (const char* name : {"", "DML", "SELECT ", "SELECTX"}) {
        // The unary plus turns each lambda into a plain function pointer. Without it the three
        // would have different types and could not share one initializer list.
        for (auto call : {+[](const std::string& n) { ConvertStringToQueryType(n); },
                          +[](const std::string& n) { ResultHasColumnNames(n); },
                          +[](const std::string& n) { ResultHasUpdateCount(n); }}) {
            try {
                call(name);
                // Reached only if the call did not throw, which makes a silent fallback for an
                // unknown name a test failure.
                ADD_FAILURE() << "'" << name << "'";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Invalid query type.");
            }
        }
    }
}

TEST(QueryKinds, KindsThatReturnRowsAndThatCanBeWrapped) {
    // The first flag says that the kind returns rows, the second that it can stand inside a
    // subquery. SHOW, EXPLAIN and DESCRIBE have the first without the second. "SELECT(1)" and
    // "SELECTED" show that the whole string is compared, not its beginning.
    const std::vector<std::pair<const char*, std::pair<bool, bool>>> cases = {
        {"select", {true, true}},     {"WITH", {true, true}},        {"Values", {true, true}},
        {"show", {true, false}},      {"EXPLAIN", {true, false}},    {"describe", {true, false}},
        {"INSERT", {false, false}},   {"SELECT(1)", {false, false}}, {"", {false, false}},
        {"SELECTED", {false, false}},
    };
    for (const auto& [kind, answers] : cases) {
        EXPECT_EQ(IsQueryReturnResultSet(kind), answers.first) << kind;
        EXPECT_EQ(IsSelectTypeQuery(kind), answers.second) << kind;
    }
}

TEST(QueryKinds, ZeroRowWrapper) {
    // A trailing comment gets a line feed before the closing parenthesis, while dashes inside
    // quotes do not. Empty text is wrapped as it stands, without an error.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"SELECT 1;;", "SELECT * FROM (SELECT 1) LIMIT 0;"},
        // Blanks and semicolons in any mix: nothing is left inside the parentheses.
        {"SELECT 1 ;  ", "SELECT * FROM (SELECT 1) LIMIT 0;"},
        {"SELECT 1 ; ;\n ", "SELECT * FROM (SELECT 1) LIMIT 0;"},
        {"SELECT 1 -- x", "SELECT * FROM (SELECT 1 -- x\n) LIMIT 0;"},
        {"SELECT '--' AS a", "SELECT * FROM (SELECT '--' AS a) LIMIT 0;"},
        {"", "SELECT * FROM () LIMIT 0;"},
    };
    for (const auto& [text, wrapped] : cases) EXPECT_EQ(WrapQueryWithLimitClause(text), wrapped) << text;
}

}  // namespace
