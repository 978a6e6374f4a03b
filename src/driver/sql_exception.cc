/*
 * Builds exceptions from a message, SQLSTATE and return code; the constructors leave the reason
 * empty, and the object-store factory sets it afterwards.
 */
#include "sql_exception.h"

SqlException::SqlException(const std::string& message, const std::string& sqlState, SQLRETURN returnCode)
    : std::runtime_error(message), returnCode_(returnCode), sqlState_(sqlState) {}

// A null pointer for either text becomes an empty string, since std::string must not be built from
// null.
SqlException::SqlException(const char* message, const char* sqlState, SQLRETURN returnCode)
    : std::runtime_error(message ? message : ""), returnCode_(returnCode), sqlState_(sqlState ? sqlState : "") {}

SqlException::SqlException(const SqlException& other) = default;

SqlException::~SqlException() = default;

SqlException SqlException::FromObjectStore(const std::string& message, const std::string& reason) {
    SqlException error(message, "HY000", SQL_ERROR);
    error.reason_ = reason;
    return error;
}
