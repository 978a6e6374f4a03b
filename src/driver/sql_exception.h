// SqlException: the one exception type of the driver side.
//
// Every operation that fails in a way the application is to see throws a
// SqlException carrying the message, the SQLSTATE and the ODBC return code
// to report (-1 SQL_ERROR, 1 SQL_SUCCESS_WITH_INFO, 99 SQL_NEED_DATA). Only
// the dispatch wrapper (Driver::call) catches it and turns it into one
// diagnostic record on the handle plus the carried return code.
//
// Throw sites use THROW_SQL_EXCEPTION (logger.h), which first writes the
// TRACE line "Exception thrown, message: <msg> code: <state>".
#ifndef QUARRY_DRIVER_SQL_EXCEPTION_H
#define QUARRY_DRIVER_SQL_EXCEPTION_H

#include <sql.h>

#include <stdexcept>
#include <string>

class SqlException : public std::runtime_error {
public:
    SqlException(const std::string& message, const std::string& sqlState, SQLRETURN returnCode);
    SqlException(const char* message, const char* sqlState, SQLRETURN returnCode);
    SqlException(const SqlException& other);
    ~SqlException() override;

    // The SQLSTATE exactly as the thrower gave it (normally five characters).
    const std::string& getSqlState() const noexcept { return sqlState_; }
    SQLRETURN getReturnCode() const noexcept { return returnCode_; }

    // A failure of the object-store reader: its own word for the failure
    // ("AccessDenied", "unknown", ...) is kept as the reason, never as the
    // SQLSTATE, which is "HY000".
    static SqlException FromObjectStore(const std::string& message, const std::string& reason);
    // The object-store reader's word for the failure; empty for others.
    const std::string& getReason() const noexcept { return reason_; }

private:
    SQLRETURN returnCode_;
    std::string sqlState_;
    std::string reason_;
};

#endif
