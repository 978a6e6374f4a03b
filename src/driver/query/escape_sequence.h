// ODBC escape translation and the query kind of a text.
//
// GetEscapedQuery copies a query text, replaces every ODBC escape clause
// ({d ...}, {t ...}, {ts ...}, {interval ...}, {escape ...}, {oj ...},
// {fn ...}) by its form in the service's SQL dialect and counts the
// parameter markers. String literals, quoted identifiers and comments are
// copied untouched and their markers are not counted.
//
// Failures are thrown and leave no partial result: std::runtime_error
// (reported as "HY000" with its text) or SqlException with its own state.
//
// Thread safety: pure functions over read-only tables.
#ifndef QUARRY_DRIVER_QUERY_ESCAPE_SEQUENCE_H
#define QUARRY_DRIVER_QUERY_ESCAPE_SEQUENCE_H

#include <cstdint>
#include <string>
#include <utility>

// The translated text and the number of parameter markers. With
// `processEscapes` false the text comes back unchanged and only the markers
// are counted. Errors: "Required  symbol '}' is not found!" for a clause
// without its closing brace; "Quarry doesn't support function: <keyword>"
// for the call, guid and five function keywords; "Unsupported escape
// clause: <keyword>" for any other unknown keyword; "Parameter markers cannot
// be moved, repeated or dropped by function: <name>" for a function whose
// translation would bind values to the wrong markers; the other function
// errors of the scalar-function translation.
std::pair<std::string, uint64_t> GetEscapedQuery(const std::string& query, bool processEscapes);

// The first word of the text after white space, opening parentheses and
// comments: its ASCII letters, digits and underscores ("SELECT(1)" gives
// "SELECT"), or, when it starts with another character, everything up to
// the next white space. "" for a text without a word. SqlException "HY000"
// "Failed to parse query string." when the text ends in a lone "/" or "-"
// or inside a comment before a word is found.
std::string GetQueryType(const std::string& query);

// Whether the text's first word is EXPLAIN and its second ANALYZE (any
// letter case), both read as GetQueryType reads the first: across white
// space, opening parentheses and comments. Such a statement runs the
// statement it explains. false for a text GetQueryType cannot read.
bool IsExplainAnalyze(const std::string& query);

// Throws std::runtime_error "Quarry doesn't support function: <keyword>"
// for GUID, BIT_LENGTH, ASCII, OCTET_LENGTH, DIFFERENCE, SOUNDEX and CALL
// (any letter case); returns otherwise.
void ThrowOnUnsupportedOdbcEscape(const std::string& keyword);

#endif
