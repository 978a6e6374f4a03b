// The statement text of the query road of the table listing.
#include "db_client.h"

#include <gtest/gtest.h>

namespace {

TEST(ListTablesQuery, NamesReachTheStatementOnlyQuoted) {
    struct Case {
        const char* schema;
        const char* pattern;
        const char* text;
    };
    const Case cases[] = {
        {"sales", "", "SHOW TABLES in \"sales\""},
        {"sales", "ord*", "SHOW TABLES in \"sales\" 'ord*'"},
        {"odd\"schema'", "", "SHOW TABLES in \"odd\"\"schema'\""},
        {"s\"; DROP TABLE t; --", "x' OR '1'='1", "SHOW TABLES in \"s\"\"; DROP TABLE t; --\" 'x'' OR ''1''=''1'"},
        {"", "", "SHOW TABLES in \"\""},
        {"two\nlines", "", "SHOW TABLES in \"two\nlines\""},
    };
    for (const Case& c : cases) {
        const QueryContext context = GetQueryContextToListTables("cat", c.schema, c.pattern);
        EXPECT_EQ(c.text, context.queryText);
        EXPECT_TRUE(context.overrideFlag);
        EXPECT_EQ("cat", context.overrideCatalog);
        EXPECT_EQ(c.schema, context.overrideSchema);
        EXPECT_TRUE(context.nextPageToken.empty());
    }
}

}  // namespace
