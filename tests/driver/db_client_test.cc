// The statement text of the query road of the table listing.
#include "db_client.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ListTablesQuery, PlainSchemasAreSentUnquotedWithoutAPattern) {
    for (const char* schema : {"sales", "default", "Sales_2024", "_", "0"}) {
        const QueryContext context = GetQueryContextToListTables("cat", schema);
        EXPECT_EQ(std::string("SHOW TABLES in ") + schema, context.queryText);
        EXPECT_TRUE(context.overrideFlag);
        EXPECT_EQ("cat", context.overrideCatalog);
        EXPECT_EQ(schema, context.overrideSchema);
        EXPECT_TRUE(context.nextPageToken.empty());
    }
}

// Any other schema would be read differently by the service (or change the
// statement), so it is refused before anything is built.
TEST(ListTablesQuery, OtherSchemasAreRefusedNamingSchemaAndSetting) {
    const std::string schemas[] = {
        "odd\"schema'", "s; DROP TABLE t", "sales 'ord.*'", "", "two\nlines", "web-logs",
        "a.b",          "caf\xc3\xa9",     "\"default\"",
    };
    for (const std::string& schema : schemas) {
        try {
            GetQueryContextToListTables("cat", schema);
            ADD_FAILURE() << "accepted: " << schema;
        } catch (const SqlException& e) {
            EXPECT_EQ("HY000", e.getSqlState()) << schema;
            EXPECT_EQ(SQL_ERROR, e.getReturnCode()) << schema;
            const std::string message = e.what();
            EXPECT_NE(std::string::npos, message.find("\"" + schema + "\"")) << message;
            EXPECT_NE(std::string::npos, message.find("UseQueryToListTables")) << message;
        }
    }
}

}  // namespace
