// ParseCsvLine: splits one record of a query's CSV result file into its cells. The dialect: fields
// separated by commas, every non-NULL value in double quotes with inner double quotes doubled, NULL
// written as an empty unquoted field. A quoted value may hold line feeds: the parser then reads
// further physical lines from the stream and appends them to the caller's line buffer.
//
// It never throws: a record outside this dialect answers false (after a TRACE line) and the caller
// falls back to the tab-delimited form. A record with fewer fields than cells sets the cells after
// its last field to NULL, so no value of an earlier record is ever kept.
//
// Thread safety: none needed; touches only the caller's buffer, cells and stream.
#ifndef QUARRY_DRIVER_RESULT_SET_FETCHER_CSV_PARSER_H
#define QUARRY_DRIVER_RESULT_SET_FETCHER_CSV_PARSER_H

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

// One cell of a result line: its text, and whether it is present (false: SQL NULL).
struct QuarryColumn {
    std::string text;
    bool present = false;
};

// True when `line` (continued from `stream` while a quoted field is open) is a well-formed record;
// `cells` then holds its fields. False otherwise; the cells hold what was filled before the failure.
bool ParseCsvLine(std::istream& stream, std::string& line, std::vector<QuarryColumn>& cells);

// Empties cell `index` and marks it absent; false (with a TRACE line) when there is no such cell.
bool CheckColumnsBoundaryOrClean(std::vector<QuarryColumn>& cells, size_t index, const std::string& line);

#endif  // QUARRY_DRIVER_RESULT_SET_FETCHER_CSV_PARSER_H
