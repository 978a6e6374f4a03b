// Statement kinds: what a query is before it is sent, and what the service
// says it was after it has run.
//
// Before sending, a query's kind is the first word of its text (see
// GetQueryType in query/escape_sequence.h); the predicates below answer
// whether such a kind returns rows and whether its result shape can be
// learned by running it inside a zero-row wrapper. After a run, the service
// names the statement by its sub-statement type ("CREATE_TABLE_AS_SELECT",
// ...), which converts to `QueryType` and tells whether the result's first
// row holds the column names and whether the statement reports an update
// count instead of rows.
//
// Names and kinds are compared by ASCII rules without regard to letter case,
// whatever locale the application set.
//
// Thread safety: free functions over read-only tables built on first use.
#ifndef QUARRY_DRIVER_QUERY_STATEMENT_KIND_H
#define QUARRY_DRIVER_QUERY_STATEMENT_KIND_H

#include <string>

// CaseInsensitiveComp: strcasecmp order by ASCII rules (the driver's one
// comparator of keys, names and keywords).
#include "connection_settings.h"

// The service's sub-statement types, numbered in this order from 0.
enum class QueryType {
    SELECT,
    SHOW_FUNCTIONS,
    INSERT,
    UNLOAD,
    DELETE,
    UPDATE,
    MERGE,
    CREATE_TABLE_AS_SELECT,
    EXPLAIN,
    CREATE_DATABASE,
    CREATE_TABLE,
    ALTER_DATABASE_PROPERTIES,
    ALTER_TABLE_RENAME_PARTITION,
    ALTER_TABLE_ADD_PARTITION,
    ALTER_TABLE_DROP_PARTITION,
    ALTER_TABLE_PROPERTIES,
    ALTER_TABLE_SET_LOCATION,
    ALTER_TABLE_UNSET_LOCATION,
    ALTER_TABLE_RENAME,
    ALTER_TABLE_CHANGE_COLUMN,
    ALTER_TABLE_ADD_COLUMN,
    ALTER_TABLE_DROP_COLUMN,
    ALTER_TABLE_REPLACE_COLUMN,
    ALTER_VIEW_QUERY,
    DESCRIBE_TABLE,
    DROP_DATABASE,
    DROP_TABLE,
    SHOW_COLUMNS,
    SHOW_CREATE_TABLE,
    SHOW_DATABASES,
    SHOW_TABLES,
    SHOW_TABLE_PROPERTIES,
    SHOW_PARTITIONS,
    MSCK_REPAIR,
    CREATE_VIEW,
    SHOW_CREATE_VIEW,
    SHOW_CREATE_MATERIALIZED_VIEW,
    DROP_VIEW,
    DESC_VIEW,
    SHOW_VIEWS,
    CREATE_MATERIALIZED_VIEW,
    REFRESH_MATERIALIZED_VIEW,
    DROP_MATERIALIZED_VIEW,
    PREPARE,
    EXECUTE,
    DEALLOCATE,
    OPTIMIZE_COMPACT,
    OPTIMIZE_REWRITE,
    VACUUM_TABLE,
};

// The QueryType named `name` (any letter case). std::runtime_error "Invalid
// query type." for any other name, the empty one included.
QueryType ConvertStringToQueryType(const std::string& name);

// Whether the first row of the named statement's result holds the column
// names (SELECT, EXPLAIN, EXECUTE). Fails as ConvertStringToQueryType.
bool ResultHasColumnNames(const std::string& name);

// Whether the named statement reports an update count instead of rows.
// Fails as ConvertStringToQueryType.
bool ResultHasUpdateCount(const std::string& name);

// SELECT, WITH, VALUES, SHOW, EXPLAIN, DESCRIBE (any letter case).
bool IsQueryReturnResultSet(const std::string& queryType);

// SELECT, WITH, VALUES (any letter case).
bool IsSelectTypeQuery(const std::string& queryType);

// "SELECT * FROM (" + text + ") LIMIT 0;" after trailing white space, then
// trailing semicolons, are removed from the text. A text whose last line
// ends in a "--" comment gets a line break before the closing parenthesis,
// so that the comment cannot swallow it.
std::string WrapQueryWithLimitClause(std::string query);

#endif
