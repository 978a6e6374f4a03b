// What the test programs that call ODBC from a plain main share (exit/exit_child.cc, exit/churn_child.cc,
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

// A handle's first diagnostic record as "<state> <message>", "<none>" when it has none (the one reader
// of it for the test programs and the end-to-end tests: tests/e2e/scripted_e2e_support.h).
inline std::string FirstRecord(SQLSMALLINT type, SQLHANDLE handle) {
    SQLCHAR state[6] = {};
    SQLCHAR message[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    if (!SQL_SUCCEEDED(SQLGetDiagRec(type, handle, 1, state, &native, message, sizeof message, &length))) {
        return "<none>";
    }
    return std::string(reinterpret_cast<const char*>(state)) + " " + reinterpret_cast<const char*>(message);
}

// Prints "<program>: <what> failed: <state> <message>" (the handle's first record) on standard error
// and returns `code`, the program's exit code for that failure.
inline int ReportFailure(const char* program, int code, const char* what, SQLSMALLINT type, SQLHANDLE handle) {
    std::fprintf(stderr, "%s: %s failed: %s\n", program, what, FirstRecord(type, handle).c_str());
    return code;
}

}  // namespace quarry_child
