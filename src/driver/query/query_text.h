// Query text preparation: what the statement does to the application's
// text before it is sent, and how bound parameter values become SQL
// literals.
//
// All functions are pure; failures are thrown as SqlException.
#ifndef QUARRY_DRIVER_QUERY_QUERY_TEXT_H
#define QUARRY_DRIVER_QUERY_QUERY_TEXT_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "conversion/converter.h"

// The text to send and the number of parameter markers ("?" outside string
// literals, quoted identifiers and comments). ODBC escape clauses are passed
// through unchanged for now; `translate` is accepted for the translator to
// come.
std::pair<std::string, uint64_t> GetEscapedQuery(const std::string& text, bool translate);

// The first keyword after leading blanks, opening parentheses and comments
// ("" for a text without one). A text that ends inside a comment throws
// "HY000" "Failed to parse query string.".
std::string GetQueryType(const std::string& text);

// SELECT, WITH, VALUES, SHOW, EXPLAIN, DESCRIBE (any case).
bool IsQueryReturnResultSet(const std::string& queryType);
// SELECT, WITH, VALUES (any case).
bool IsSelectTypeQuery(const std::string& queryType);

// "SELECT * FROM (" + text + ") LIMIT 0;" with trailing blanks and semicolons
// removed from the text; a text whose last line ends in a "--" comment gets
// a line break before the closing parenthesis.
std::string WrapQueryWithLimitClause(const std::string& text);

// True for the service statement types that report an update count.
bool ResultHasUpdateCount(const std::string& statementType);
// True for statement types whose first result row holds the column names
// (SELECT, EXPLAIN, EXECUTE).
bool ResultHasColumnNames(const std::string& statementType);

// n texts "NULL".
std::vector<std::string> BuildNullExecutionParameters(uint64_t n);

// One SQL literal per parameter: "NULL" for an indicator of SQL_NULL_DATA;
// text as a quoted literal (quotes doubled), numbers as numbers, dates and
// times with their keyword, bytes as X'..'. Throws "HY009" "Data buffer is
// NULL, and SQL_DEFAULT_PARAM/SQL_NULL_DATA not set." for a parameter without
// data, "HY000" "Column not initialized." for a cell that was never set.
std::vector<std::string> ContructExecutionParameters(const std::vector<ExecutionParameter>& parameters,
                                                     const std::vector<ConversionContext>& contexts);

#endif
