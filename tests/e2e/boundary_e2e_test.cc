// The ODBC boundary seen through the iODBC driver manager.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>

#include "odbc_e2e_support.h"

namespace {

using quarry_e2e::DefaultIni;
using quarry_e2e::Handles;
using quarry_e2e::ReadLogLines;

// Refuses a connect on purpose and checks what an application then sees through iODBC: return
// codes, diagnostic records and header fields in ANSI and wide form, and the driver's log.
// FailingConnect supplies the refused call, while Handles holds the connection it runs on. Order
// matters twice: the return code header is read before any other diagnostics call, and the log is
// read only after both Handles objects have gone out of scope.
class BoundaryE2e : public ::testing::Test {
protected:
    // The log test calls DefaultIni() again after its connects to find the log directory, so a
    // repeated call has to keep that directory and its files.
    void SetUp() override { DefaultIni(); }
};

// A driver-connect that the driver refuses: the region is required.
SQLRETURN FailingConnect(SQLHDBC dbc, bool wide) {
    if (wide) {
        std::wstring in = quarry_e2e::Wide("DRIVER=Quarry;UID=someone;");
        SQLWCHAR out[256];
        SQLSMALLINT outLength = 0;
        // The output size is a count of characters here, not bytes. SQL_DRIVER_NOPROMPT with a
        // null window rules out a dialog, so a missing keyword has to come back as an error.
        return SQLDriverConnectW(dbc, nullptr, const_cast<SQLWCHAR*>(in.c_str()), SQL_NTS, out, 256, &outLength,
                                 SQL_DRIVER_NOPROMPT);
    }
    SQLCHAR out[256];
    SQLSMALLINT outLength = 0;
    return SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>("DRIVER=Quarry;UID=someone;")),
                            SQL_NTS, out, sizeof(out), &outLength, SQL_DRIVER_NOPROMPT);
}

TEST_F(BoundaryE2e, HandlesAllocateAndFree) {
    SQLHENV env = SQL_NULL_HENV;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
    // ODBC requires the version to be declared before a connection handle can be allocated from
    // the environment.
    ASSERT_EQ(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0), SQL_SUCCESS);
    SQLHDBC dbc = SQL_NULL_HDBC;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_SUCCESS);
    // The connect attempt makes the driver allocate its own handles.
    EXPECT_EQ(FailingConnect(dbc, false), SQL_ERROR);
    // The connection goes before its environment, which cannot be freed while it still has one.
    // The connect failed, so no SQLDisconnect is due first.
    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DBC, dbc), SQL_SUCCESS);
    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_ENV, env), SQL_SUCCESS);
}

TEST_F(BoundaryE2e, StatementFunctionOnConnectionHandleIsInvalidAndLeavesNoRecord) {
    Handles h;
    // The cast gets the wrong kind of handle past the compiler, leaving the check of the handle's
    // type to run time.
    EXPECT_EQ(SQLExecDirect(reinterpret_cast<SQLHSTMT>(h.dbc),
                            reinterpret_cast<SQLCHAR*>(const_cast<char*>("SELECT 1")), SQL_NTS),
              SQL_INVALID_HANDLE);
    SQLCHAR state[6];
    SQLINTEGER native = 0;
    SQLCHAR message[128];
    SQLSMALLINT length = 0;
    // (the driver manager answers SQL_ERROR rather than SQL_NO_DATA for an
    // empty area of a connection that never connected)
    const SQLRETURN rc = SQLGetDiagRec(SQL_HANDLE_DBC, h.dbc, 1, state, &native, message, sizeof(message), &length);
    EXPECT_TRUE(rc == SQL_NO_DATA || rc == SQL_ERROR) << rc;
}

class DiagnosticsE2e : public BoundaryE2e, public ::testing::WithParamInterface<bool> {};

// The parameter picks the ANSI or wide entry points for the connect and for the reads up to the
// final check. The state and message taken from SQLGetDiagRec become the expected values for
// SQLGetDiagField, so the two interfaces are also checked against each other.
TEST_P(DiagnosticsE2e, RecordAndHeaderFieldsOfAFailedCall) {
    const bool wide = GetParam();
    Handles h;
    ASSERT_EQ(FailingConnect(h.dbc, wide), SQL_ERROR);
    // First, while the failed call is the last one the driver manager saw
    // (it answers this header field from its own state).
    SQLSMALLINT returnCode = 0;
    SQLSMALLINT returnCodeLength = 0;
    // Record number 0 selects the header. The field has a fixed size, so the buffer length of 0
    // plays no part.
    ASSERT_EQ(wide ? SQLGetDiagFieldW(SQL_HANDLE_DBC, h.dbc, 0, SQL_DIAG_RETURNCODE, &returnCode, 0, &returnCodeLength)
                   : SQLGetDiagField(SQL_HANDLE_DBC, h.dbc, 0, SQL_DIAG_RETURNCODE, &returnCode, 0, &returnCodeLength),
              SQL_SUCCESS);
    EXPECT_EQ(returnCode, SQL_ERROR);

    // Starts at 99 so that the 0 expected below proves the call wrote it.
    SQLINTEGER native = 99;
    SQLSMALLINT length = 0;
    std::string state;
    std::string message;
    if (wide) {
        SQLWCHAR wstate[6];
        SQLWCHAR wmessage[256];
        ASSERT_EQ(SQLGetDiagRecW(SQL_HANDLE_DBC, h.dbc, 1, wstate, &native, wmessage, 256, &length), SQL_SUCCESS);
        state = quarry_e2e::Narrow(wstate, 6);
        message = quarry_e2e::Narrow(wmessage, 256);
    } else {
        SQLCHAR nstate[6];
        SQLCHAR nmessage[256];
        ASSERT_EQ(SQLGetDiagRec(SQL_HANDLE_DBC, h.dbc, 1, nstate, &native, nmessage, sizeof(nmessage), &length),
                  SQL_SUCCESS);
        state = reinterpret_cast<char*>(nstate);
        message = reinterpret_cast<char*>(nmessage);
    }
    EXPECT_EQ(state.size(), 5u);
    EXPECT_EQ(native, 0);
    // Finding the region's keyword in the text shows that the connect failed for the intended
    // reason and not, say, because the driver could not be loaded.
    EXPECT_NE(message.find("TavRegion"), std::string::npos) << message;
    EXPECT_EQ(static_cast<size_t>(length), message.size());

    // Record fields: (identifier, expected text) and (identifier, expected number, width).
    struct TextField {
        SQLSMALLINT id;
        std::string expected;
    };
    for (const TextField& f :
         {TextField{SQL_DIAG_CLASS_ORIGIN, "ISO 9075"}, TextField{SQL_DIAG_SUBCLASS_ORIGIN, "ISO 9075"},
          TextField{SQL_DIAG_SQLSTATE, state}, TextField{SQL_DIAG_MESSAGE_TEXT, message}}) {
        SQLSMALLINT got = 0;
        std::string text;
        if (wide) {
            SQLWCHAR buffer[256];
            // SQLGetDiagFieldW takes and returns lengths in bytes, unlike SQLGetDiagRecW above,
            // which counts characters.
            ASSERT_EQ(SQLGetDiagFieldW(SQL_HANDLE_DBC, h.dbc, 1, f.id, buffer, sizeof(buffer), &got), SQL_SUCCESS)
                << f.id;
            text = quarry_e2e::Narrow(buffer, 256);
            // With a four-byte SQLWCHAR, the 8 characters of "ISO 9075" give 32 here, against 8 in
            // the ANSI branch.
            EXPECT_EQ(static_cast<size_t>(got), f.expected.size() * sizeof(SQLWCHAR)) << f.id;
        } else {
            SQLCHAR buffer[256];
            ASSERT_EQ(SQLGetDiagField(SQL_HANDLE_DBC, h.dbc, 1, f.id, buffer, sizeof(buffer), &got), SQL_SUCCESS)
                << f.id;
            text = reinterpret_cast<char*>(buffer);
            EXPECT_EQ(static_cast<size_t>(got), f.expected.size()) << f.id;
        }
        EXPECT_EQ(text, f.expected) << f.id;
    }

    // The width is the number of bytes the field's value occupies; the record is 0 for a header
    // field.
    struct NumberField {
        SQLSMALLINT id;
        SQLSMALLINT record;
        long long expected;
        size_t width;
    };
    // The value -2 is ODBC's "unknown" for a row or column number, as a failed connect concerns
    // neither. The row number is a SQLLEN, hence 8 bytes, while the column number is a 4-byte
    // integer.
    for (const NumberField& f :
         {NumberField{SQL_DIAG_NATIVE, 1, 0, 4}, NumberField{SQL_DIAG_ROW_NUMBER, 1, -2, 8},
          NumberField{SQL_DIAG_COLUMN_NUMBER, 1, -2, 4}, NumberField{SQL_DIAG_NUMBER, 0, 1, 4}}) {
        unsigned char raw[8];
        std::memset(raw, 0, sizeof(raw));
        SQLSMALLINT got = 0;
        SQLRETURN rc = wide ? SQLGetDiagFieldW(SQL_HANDLE_DBC, h.dbc, f.record, f.id, raw, 0, &got)
                            : SQLGetDiagField(SQL_HANDLE_DBC, h.dbc, f.record, f.id, raw, 0, &got);
        ASSERT_EQ(rc, SQL_SUCCESS) << f.id;
        long long value = 0;
        // Reading at the exact width keeps the sign: a 4-byte -2 in the zeroed buffer would read
        // as 4294967294 if taken as 8 bytes.
        if (f.width == 2) {
            int16_t v;
            std::memcpy(&v, raw, 2);
            value = v;
        } else if (f.width == 4) {
            int32_t v;
            std::memcpy(&v, raw, 4);
            value = v;
        } else {
            int64_t v;
            std::memcpy(&v, raw, 8);
            value = v;
        }
        EXPECT_EQ(value, f.expected) << f.id;
    }

    // Reading leaves the record in place; there is no second one.
    SQLCHAR again[6];
    // With no message buffer the text counts as truncated, so success comes with
    // SQL_SUCCESS_WITH_INFO.
    EXPECT_EQ(SQLGetDiagRec(SQL_HANDLE_DBC, h.dbc, 1, again, &native, nullptr, 0, &length), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(SQLGetDiagRec(SQL_HANDLE_DBC, h.dbc, 2, again, &native, nullptr, 0, &length), SQL_NO_DATA);
}

INSTANTIATE_TEST_SUITE_P(AnsiAndWide, DiagnosticsE2e, ::testing::Values(false, true));

TEST_F(BoundaryE2e, DriverLogHasEntryLinesAndSdkReferenceCounting) {
    {
        // Both objects live in the same block so that their references overlap and the count can
        // reach 2; the end of the block releases them, which the count of 0 below depends on.
        Handles first;
        Handles second;
        FailingConnect(first.dbc, true);
        FailingConnect(second.dbc, false);
    }
    // One file, named after the thread that made the first call.
    std::vector<std::string> files;
    if (DIR* dir = opendir(DefaultIni().LogDir().c_str())) {
        while (dirent* entry = readdir(dir)) {
            // Skips "." and ".." as well as hidden files. If the directory cannot be opened, the
            // list stays empty and the size check fails.
            if (entry->d_name[0] != '.') files.push_back(entry->d_name);
        }
        closedir(dir);
    }
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(quarry_tid0x[0-9a-f]+_0\.log)"))) << files[0];
    const auto lines = ReadLogLines(DefaultIni().LogDir());
    ASSERT_FALSE(lines.empty());
    // The whole line has to match, so a message containing a line feed would fail on its second
    // half. The optional "~" admits destructor names.
    const std::regex format(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z: (ERROR|WARN|INFO|DEBUG|TRACE): tid\(0x[0-9a-f]+\): [a-z_]+\.(cc|h)\(\d+\): ~?[\w()]+: .*$)");
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, format)) << line;
    auto has = [&](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    // The number after the file name is part of the expected text, so a change to it in the
    // driver's log has to be repeated here.
    EXPECT_TRUE(has("odbc_w.cc(35): SQLDriverConnectW: Processing database connection request "));
    EXPECT_TRUE(has("odbc.cc(45): SQLAllocHandle: "));
    EXPECT_TRUE(has("TAV SDK reference added. New count:  2 "));
    EXPECT_TRUE(has("TAV SDK reference removed. New count:  0 "));
    EXPECT_TRUE(has("Global TAV SDK shutdown succeeded. "));
}

}  // namespace
