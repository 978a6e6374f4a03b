// What the test programs that call ODBC from a plain main share (exit_child.cc, churn_child.cc,
// fork/fork_child.cc): narrow text for the calls, and a failed call's first record on standard error.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdio>
#include <string>

namespace quarry_child {

inline SQLCHAR* Text(const std::string& text) {
    return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str()));
}

// A handle's first diagnostic record: SQLGetDiagRec's answer, the state and the message ("" when it
// has none).
struct Record {
    SQLRETURN rc = SQL_NO_DATA;
    std::string state;
    std::string message;
};

inline Record FirstRecord(SQLSMALLINT type, SQLHANDLE handle) {
    SQLCHAR state[6] = {};
    SQLCHAR message[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    Record record;
    record.rc = SQLGetDiagRec(type, handle, 1, state, &native, message, sizeof message, &length);
    record.state = reinterpret_cast<const char*>(state);
    record.message = reinterpret_cast<const char*>(message);
    return record;
}

// Prints "<program>: <what> failed: <state> <message>" (the handle's first record) on standard error
// and returns `code`, the program's exit code for that failure.
inline int ReportFailure(const char* program, int code, const char* what, SQLSMALLINT type, SQLHANDLE handle) {
    const Record record = FirstRecord(type, handle);
    std::fprintf(stderr, "%s: %s failed: %s %s\n", program, what, record.state.c_str(), record.message.c_str());
    return code;
}

}  // namespace quarry_child
