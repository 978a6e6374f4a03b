// Shared pieces of the escape translation: the lookups of ODBC function,
// interval and type names in the service's dialect, and the log dump of a
// function clause's argument list that a rejected clause leaves behind.
//
// An argument list is the function name (white space removed) followed by
// the argument texts exactly as written between the separators.
//
// Thread safety: the tables are read-only after their first use.
#ifndef QUARRY_DRIVER_QUERY_ESCAPE_SEQUENCE_HELPER_H
#define QUARRY_DRIVER_QUERY_ESCAPE_SEQUENCE_HELPER_H

#include <string>
#include <vector>

using EscapeArguments = std::vector<std::string>;

// The service's name of an ODBC scalar function ("LOG" -> "LN");
// std::runtime_error "Couldn't find function for: <name>" otherwise.
std::string OdbcToQuarryFunc(const std::string& name);

// The service's unit text of an ODBC interval ("SQL_TSI_DAY" -> "'day'");
// std::runtime_error "Couldn't find date for: <name>" otherwise.
std::string OdbcToQuarryDate(const std::string& name);

// The service's type name of an ODBC SQL type name ("SQL_INTEGER" ->
// "integer"); SqlException "Invalid SQL data type" ("HY004") otherwise.
std::string OdbcToQuarryType(const std::string& name);

// Writes the argument count and each element to the driver log at TRACE
// when logging is on. Never throws.
void DumpArgsOnThrow(const EscapeArguments& args);

#endif
