/*
 * Checks how the connection output string is handed back to the application's buffer.
 * HandleConnectReturnCode gets the connect's return code and the request, copies what fits, stores
 * the full length, and reports truncation or a bad length by throwing SqlException. Each row runs
 * for narrow and for wide characters and must behave the same in both.
 */
#include "connect_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>

#include "sql_exception.h"

namespace {

struct OutputCase {
    int kind;
    SQLRETURN rc;
    SQLSMALLINT bufferLength;
    bool withBuffer;
    SQLRETURN thrown;  // 0: nothing thrown
    const char* state;
};

TEST(ConnectOutputString, NarrowAndWideBuffers) {
    ConnectionRequest request;
    request.outputString = std::string(30, 'k');  // 30 bytes
    // Truncation turns SQL_SUCCESS into SQL_SUCCESS_WITH_INFO, but SQL_NEED_DATA stays as it is,
    // since the application must still see that more input is wanted. A negative length is an
    // error only when there is a buffer.
    const OutputCase cases[] = {
        {1, SQL_SUCCESS, 10, true, SQL_SUCCESS_WITH_INFO, "01004"},
        {2, SQL_NEED_DATA, 10, true, SQL_NEED_DATA, "01004"},
        {2, SQL_SUCCESS, 10, true, SQL_SUCCESS_WITH_INFO, "01004"},
        {1, SQL_SUCCESS, 30, true, SQL_SUCCESS_WITH_INFO, "01004"},  // no room for the terminator
        {1, SQL_SUCCESS, 31, true, 0, ""},
        {1, SQL_SUCCESS, 0, false, SQL_SUCCESS_WITH_INFO, "01004"},
        {1, SQL_SUCCESS, -1, false, 0, ""},
        {1, SQL_SUCCESS, -1, true, SQL_ERROR, "HY090"},
    };
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.bufferLength));
        request.kind = static_cast<ConnectKind>(c.kind);
        unsigned char narrow[40];
        wchar_t wide[40];
        // The filler makes a missing terminator show up as extra characters in the comparison.
        std::memset(narrow, 'x', sizeof(narrow));
        std::wmemset(wide, L'x', 40);
        SQLSMALLINT narrowLength = -7;
        SQLSMALLINT wideLength = -7;
        // Returns {0, ""} when nothing is thrown, matching the rows whose thrown is 0.
        auto run = [&](auto* buffer, SQLSMALLINT* length) -> std::pair<SQLRETURN, std::string> {
            try {
                HandleConnectReturnCode(c.rc, request, c.withBuffer ? buffer : nullptr, c.bufferLength, length);
                return {0, ""};
            } catch (const SqlException& e) {
                return {e.getReturnCode(), e.getSqlState()};
            }
        };
        const auto narrowResult = run(narrow, &narrowLength);
        const auto wideResult = run(wide, &wideLength);
        EXPECT_EQ(c.thrown, narrowResult.first);
        EXPECT_EQ(c.state, narrowResult.second);
        EXPECT_EQ(c.thrown, wideResult.first);
        EXPECT_EQ(c.state, wideResult.second);
        if (c.thrown == SQL_ERROR) continue;
        // The full length is reported even when the copy was cut, in characters for both widths.
        EXPECT_EQ(30, narrowLength);
        EXPECT_EQ(30, wideLength);
        if (c.withBuffer && c.bufferLength > 0) {
            // One place is kept for the terminator: length 10 copies 9 characters, 30 copies 29,
            // and 31 copies all 30.
            const size_t copied = std::min<size_t>(30, static_cast<size_t>(c.bufferLength) - 1);
            EXPECT_EQ(std::string(copied, 'k'), std::string(reinterpret_cast<char*>(narrow)));
            EXPECT_EQ(std::wstring(copied, L'k'), std::wstring(wide));
        }
    }

    // A failed connect writes nothing.
    unsigned char untouched[4] = {'x', 'x', 'x', 'x'};
    SQLSMALLINT length = -7;
    // It must not throw either, as an exception here would fail the test.
    HandleConnectReturnCode(SQL_ERROR, request, untouched, 4, &length);
    EXPECT_EQ('x', untouched[0]);
    EXPECT_EQ(-7, length);
}

}  // namespace
