// A number's or a timestamp's text into a character buffer too short for it, through iODBC and with
// the production driver loaded directly, on every road: the service's pages, its streamed rows, the
// result file in the object store, and the result file written as tab-separated lines. The local
// Quarry service (tests/fakes/quarry_service.py, "SELECT CELLS ...") gives a double and a timestamp
// column the texts the test names. A text that loses only digits after its point arrives cut with
// 01004 (SQL_SUCCESS_WITH_INFO, the whole length in the indicator); one whose sign and whole digits
// do not fit, or that has an exponent, is 22003 with nothing written: bound (the row's status and a
// record naming its row and column) and through SQLGetData, narrow and wide. Through SQLGetData the
// text is read in parts: each later call gives the next piece, the indicator the length of what
// remains, until SQL_NO_DATA.
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cask_query_support.h"
#include "direct_driver_support.h"
#include "odbc_e2e_support.h"

namespace quarry_e2e {
namespace {

// iODBC's entry points: a case keeps its road's for as long as its handles are open.
const EntryPoints kManager = ManagerEntryPoints();

constexpr char kDoubles[] = "SELECT CELLS DOUBLE '0.30000000000000004','123456.5','1e+300'";
constexpr char kTimestamp[] = "SELECT CELLS TIMESTAMP '2024-01-02 03:04:05.123'";

std::string Narrowed(const SQLWCHAR* text, size_t size) {
    std::string out;
    for (size_t i = 0; i < size && text[i] != 0; ++i) out += static_cast<char>(text[i]);
    return out;
}

class ShortTextBuffer : public CaskQueryTest {
protected:
    // Connects through `entries` with the reader `fetcher`; the statement is stmt_.
    void Open(const EntryPoints& entries, const char* fetcher) {
        entries_ = &entries;
        ASSERT_EQ(entries.allocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_), SQL_SUCCESS);
        ASSERT_EQ(entries.setEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
                  SQL_SUCCESS);
        ASSERT_EQ(entries.allocHandle(SQL_HANDLE_DBC, env_, &dbc_), SQL_SUCCESS);
        const std::string text =
            ServiceConnectionString(service_->Endpoint(), store_->Endpoint(), fetcher, "cask://results/short", "");
        ASSERT_TRUE(SQL_SUCCEEDED(entries.driverConnect(dbc_, nullptr, (SQLCHAR*)text.c_str(), SQL_NTS, nullptr, 0,
                                                        nullptr, SQL_DRIVER_NOPROMPT)))
            << Records(SQL_HANDLE_DBC, dbc_).front();
        ASSERT_EQ(entries.allocHandle(SQL_HANDLE_STMT, dbc_, &statement_), SQL_SUCCESS);
    }

    void Close() {
        if (statement_ != SQL_NULL_HSTMT) entries_->freeHandle(SQL_HANDLE_STMT, statement_);
        if (dbc_ != SQL_NULL_HDBC) {
            entries_->disconnect(dbc_);
            entries_->freeHandle(SQL_HANDLE_DBC, dbc_);
        }
        if (env_ != SQL_NULL_HENV) entries_->freeHandle(SQL_HANDLE_ENV, env_);
        statement_ = SQL_NULL_HSTMT;
        dbc_ = SQL_NULL_HDBC;
        env_ = SQL_NULL_HENV;
    }

    void TearDown() override {
        if (entries_ != nullptr) Close();
        CaskQueryTest::TearDown();
    }

    // The handle's records as "<SQLSTATE> row <row> column <column>" (a statement's) or "<SQLSTATE>
    // <message>"; a single "<none>" when there is none.
    std::vector<std::string> Records(SQLSMALLINT type, SQLHANDLE handle) {
        std::vector<std::string> out;
        for (SQLSMALLINT i = 1; i <= 10; ++i) {
            SQLCHAR state[6] = {};
            SQLINTEGER native = 0;
            SQLCHAR message[512] = {};
            SQLSMALLINT length = 0;
            if (!SQL_SUCCEEDED(entries_->getDiagRec(type, handle, i, state, &native, message, sizeof message, &length)))
                break;
            std::string record = reinterpret_cast<char*>(state);
            if (type == SQL_HANDLE_STMT) {
                SQLLEN row = 0;
                SQLINTEGER column = 0;
                entries_->getDiagField(type, handle, i, SQL_DIAG_ROW_NUMBER, &row, 0, nullptr);
                entries_->getDiagField(type, handle, i, SQL_DIAG_COLUMN_NUMBER, &column, 0, nullptr);
                record += " row " + std::to_string(row) + " column " + std::to_string(column);
                if (record.rfind("22003 ", 0) == 0) {
                    EXPECT_NE(std::string(reinterpret_cast<char*>(message)).find("Numeric value out of range."),
                              std::string::npos)
                        << message;
                }
            } else {
                record += std::string(" ") + reinterpret_cast<char*>(message);
            }
            out.push_back(record);
        }
        if (out.empty()) out.push_back("<none>");
        return out;
    }
    std::vector<std::string> Records() { return Records(SQL_HANDLE_STMT, statement_); }

    SQLRETURN Exec(const FetchRoad& road, const char* query) {
        const std::string text = std::string(query) + road.tail;
        return entries_->execDirect(statement_, (SQLCHAR*)text.c_str(), SQL_NTS);
    }

    // Unbinds, sets `rowset` rows per fetch bound column-wise with their states into `status`, and
    // closes the cursor.
    void Reset(SQLULEN rowset, SQLUSMALLINT* status) {
        entries_->freeStmt(statement_, SQL_CLOSE);
        ASSERT_EQ(entries_->freeStmt(statement_, SQL_UNBIND), SQL_SUCCESS);
        ASSERT_EQ(entries_->setStmtAttr(statement_, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rowset), 0),
                  SQL_SUCCESS);
        ASSERT_EQ(entries_->setStmtAttr(statement_, SQL_ATTR_ROW_STATUS_PTR, status, 0), SQL_SUCCESS);
    }

    // Reads column `column` of the current row as a program that reads a value in parts does: until
    // SQLGetData answers SQL_NO_DATA or fails (ten calls at most), each piece appended to read_. Each
    // call as "<rc> <piece> <indicator> <SQLSTATE>" (the piece and the indicator only when it
    // succeeds, the SQLSTATE when it warns or fails).
    std::vector<std::string> ReadInParts(SQLUSMALLINT column, SQLSMALLINT cType, SQLLEN bytes) {
        std::vector<std::string> calls;
        read_.clear();
        for (SQLRETURN rc = SQL_SUCCESS; SQL_SUCCEEDED(rc) && calls.size() < 10;) {
            SQLWCHAR buffer[32] = {};
            SQLLEN indicator = -9;
            rc = entries_->getData(statement_, column, cType, buffer, bytes, &indicator);
            std::string call = std::to_string(rc);
            if (SQL_SUCCEEDED(rc)) {
                const std::string piece =
                    cType == SQL_C_CHAR ? std::string(reinterpret_cast<const char*>(buffer)) : Narrowed(buffer, 32);
                read_ += piece;
                call += " " + piece + " " + std::to_string(indicator);
            }
            if (rc == SQL_SUCCESS_WITH_INFO || rc == SQL_ERROR) call += " " + Records().front().substr(0, 5);
            calls.push_back(call);
        }
        return calls;
    }

    void Run(const EntryPoints& entries);

    const EntryPoints* entries_ = nullptr;
    std::string read_;  // the pieces ReadInParts read, in order
    SQLHENV env_ = SQL_NULL_HENV;
    SQLHDBC dbc_ = SQL_NULL_HDBC;
    SQLHSTMT statement_ = SQL_NULL_HSTMT;
};

void ShortTextBuffer::Run(const EntryPoints& entries) {
    const std::string unnumbered =
        " row " + std::to_string(SQL_ROW_NUMBER_UNKNOWN) + " column " + std::to_string(SQL_COLUMN_NUMBER_UNKNOWN);
    for (const FetchRoad& road : kFetchRoads) {
        SCOPED_TRACE(std::string(road.fetcher) + road.tail);
        ASSERT_NO_FATAL_FAILURE(Open(entries, road.fetcher));
        SQLUSMALLINT status[3];

        // One row at a time, bound into 18 bytes: 0.30000000000000004 cut to its first 17 characters;
        // then each row through SQLGetData, narrow and wide.
        ASSERT_NO_FATAL_FAILURE(Reset(1, status));
        char bound[18];
        SQLLEN boundLength = 0;
        ASSERT_EQ(entries.bindCol(statement_, 1, SQL_C_CHAR, bound, sizeof bound, &boundLength), SQL_SUCCESS);
        ASSERT_EQ(Exec(road, kDoubles), SQL_SUCCESS) << Records().front();
        ASSERT_EQ(entries.fetch(statement_), SQL_SUCCESS_WITH_INFO);
        EXPECT_EQ(Records(), std::vector<std::string>{"01004 row 1 column 1"});
        EXPECT_EQ(status[0], SQL_ROW_SUCCESS_WITH_INFO);
        EXPECT_STREQ(bound, "0.300000000000000");
        EXPECT_EQ(boundLength, 19);
        // Through SQLGetData in parts, until it answers SQL_NO_DATA: 8 bytes a piece, narrow, then 8
        // characters, wide (another C type once the text was given whole reads it afresh); the pieces
        // make the whole text.
        const std::vector<std::string> eights = {"1 0.30000 19 01004", "1 0000000 12 01004", "0 00004 5", "100"};
        EXPECT_EQ(ReadInParts(1, SQL_C_CHAR, 8), eights);
        EXPECT_EQ(read_, "0.30000000000000004");
        const std::vector<std::string> wideEights = {"1 0.30000 76 01004", "1 0000000 48 01004", "0 00004 20", "100"};
        EXPECT_EQ(ReadInParts(1, SQL_C_WCHAR, 8 * sizeof(SQLWCHAR)), wideEights);
        EXPECT_EQ(read_, "0.30000000000000004");
        // 18 bytes, then 18 characters: the first 17 characters and a NUL with 01004, the indicator the
        // whole length; another C type mid-way is refused ("Data type was changed.") and the read goes on.
        char narrow[18];
        SQLLEN length = 0;
        EXPECT_EQ(entries.getData(statement_, 1, SQL_C_CHAR, narrow, sizeof narrow, &length), SQL_SUCCESS_WITH_INFO);
        EXPECT_EQ(Records(), std::vector<std::string>{"01004" + unnumbered});
        EXPECT_STREQ(narrow, "0.300000000000000");
        EXPECT_EQ(length, 19);
        EXPECT_EQ(entries.getData(statement_, 1, SQL_C_CHAR, narrow, sizeof narrow, &length), SQL_SUCCESS);
        EXPECT_STREQ(narrow, "04");
        EXPECT_EQ(length, 2);
        EXPECT_EQ(entries.getData(statement_, 1, SQL_C_CHAR, narrow, sizeof narrow, &length), SQL_NO_DATA);
        SQLWCHAR wide[18];
        EXPECT_EQ(entries.getData(statement_, 1, SQL_C_WCHAR, wide, sizeof wide, &length), SQL_SUCCESS_WITH_INFO);
        EXPECT_EQ(Records(), std::vector<std::string>{"01004" + unnumbered});
        EXPECT_EQ(Narrowed(wide, 18), "0.300000000000000");
        EXPECT_EQ(wide[17], static_cast<SQLWCHAR>(0));
        EXPECT_EQ(length, static_cast<SQLLEN>(19 * sizeof(SQLWCHAR)));
        EXPECT_EQ(entries.getData(statement_, 1, SQL_C_CHAR, narrow, sizeof narrow, &length), SQL_ERROR);
        EXPECT_EQ(Records(), std::vector<std::string>{"HY000" + unnumbered});
        EXPECT_EQ(entries.getData(statement_, 1, SQL_C_WCHAR, wide, sizeof wide, &length), SQL_SUCCESS);
        EXPECT_EQ(Narrowed(wide, 18), "04");
        EXPECT_EQ(length, static_cast<SQLLEN>(2 * sizeof(SQLWCHAR)));
        EXPECT_EQ(entries.getData(statement_, 1, SQL_C_WCHAR, wide, sizeof wide, &length), SQL_NO_DATA);
        for (const char* text : {"123456.5", "1e+300"}) {
            SCOPED_TRACE(text);
            ASSERT_EQ(entries.fetch(statement_), SQL_SUCCESS) << Records().front();
            EXPECT_STREQ(bound, text);
            char four[4] = {'#', '#', '#', '#'};
            length = -9;
            EXPECT_EQ(entries.getData(statement_, 1, SQL_C_CHAR, four, sizeof four, &length), SQL_ERROR);
            EXPECT_EQ(Records(), std::vector<std::string>{"22003" + unnumbered});
            EXPECT_EQ(std::string(four, 4), "####");
            EXPECT_EQ(length, -9);
            SQLWCHAR wideFour[4] = {L'#', L'#', L'#', L'#'};
            EXPECT_EQ(entries.getData(statement_, 1, SQL_C_WCHAR, wideFour, sizeof wideFour, &length), SQL_ERROR);
            EXPECT_EQ(Records(), std::vector<std::string>{"22003" + unnumbered});
            EXPECT_EQ(wideFour[0], static_cast<SQLWCHAR>(L'#'));
            EXPECT_EQ(length, -9);
            // Read in parts, the refusal ends the loop at its first call, and the next call is refused
            // again; a buffer the text fits then reads it whole, once.
            EXPECT_EQ(ReadInParts(1, SQL_C_CHAR, 4), std::vector<std::string>{"-1 22003"});
            EXPECT_EQ(ReadInParts(1, SQL_C_CHAR, 4), std::vector<std::string>{"-1 22003"});
            const std::string whole = std::string("0 ") + text + " " + std::to_string(std::strlen(text));
            EXPECT_EQ(ReadInParts(1, SQL_C_CHAR, 18), (std::vector<std::string>{whole, "100"}));
        }
        EXPECT_EQ(entries.fetch(statement_), SQL_NO_DATA);

        // The three rows in one row set, bound wide into 18 characters: the first cut, the row
        // SQL_ROW_SUCCESS_WITH_INFO, the others whole.
        ASSERT_NO_FATAL_FAILURE(Reset(3, status));
        SQLWCHAR wideRows[3][18];
        SQLLEN wideLengths[3] = {};
        ASSERT_EQ(entries.bindCol(statement_, 1, SQL_C_WCHAR, wideRows, sizeof wideRows[0], wideLengths), SQL_SUCCESS);
        ASSERT_EQ(Exec(road, kDoubles), SQL_SUCCESS) << Records().front();
        ASSERT_EQ(entries.fetch(statement_), SQL_SUCCESS_WITH_INFO);
        EXPECT_EQ(Records(), std::vector<std::string>{"01004 row 1 column 1"});
        EXPECT_EQ(std::vector<SQLUSMALLINT>(status, status + 3),
                  (std::vector<SQLUSMALLINT>{SQL_ROW_SUCCESS_WITH_INFO, SQL_ROW_SUCCESS, SQL_ROW_SUCCESS}));
        EXPECT_EQ(Narrowed(wideRows[0], 18), "0.300000000000000");
        EXPECT_EQ(wideLengths[0], static_cast<SQLLEN>(19 * sizeof(SQLWCHAR)));
        EXPECT_EQ(Narrowed(wideRows[1], 18), "123456.5");
        EXPECT_EQ(Narrowed(wideRows[2], 18), "1e+300");

        // The same into 4 bytes: "0.3" with 01004; the two others 22003, nothing written, their rows
        // SQL_ROW_ERROR, each with a record naming its row, the errors' records before the cut's.
        ASSERT_NO_FATAL_FAILURE(Reset(3, status));
        char fours[3][4];
        std::memset(fours, '#', sizeof fours);
        SQLLEN fourLengths[3] = {-9, -9, -9};
        ASSERT_EQ(entries.bindCol(statement_, 1, SQL_C_CHAR, fours, sizeof fours[0], fourLengths), SQL_SUCCESS);
        ASSERT_EQ(Exec(road, kDoubles), SQL_SUCCESS) << Records().front();
        ASSERT_EQ(entries.fetch(statement_), SQL_SUCCESS_WITH_INFO);
        EXPECT_EQ(Records(),
                  (std::vector<std::string>{"22003 row 2 column 1", "22003 row 3 column 1", "01004 row 1 column 1"}));
        EXPECT_EQ(std::vector<SQLUSMALLINT>(status, status + 3),
                  (std::vector<SQLUSMALLINT>{SQL_ROW_SUCCESS_WITH_INFO, SQL_ROW_ERROR, SQL_ROW_ERROR}));
        EXPECT_STREQ(fours[0], "0.3");
        EXPECT_EQ(fourLengths[0], 19);
        EXPECT_EQ(std::string(fours[1], 4) + std::string(fours[2], 4), "########");
        EXPECT_EQ(fourLengths[1], -9);
        EXPECT_EQ(fourLengths[2], -9);

        // A timestamp into 20 bytes: its fraction cut with 01004; into 12: 22003.
        ASSERT_NO_FATAL_FAILURE(Reset(1, status));
        char stamp[20];
        SQLLEN stampLength = 0;
        ASSERT_EQ(entries.bindCol(statement_, 1, SQL_C_CHAR, stamp, sizeof stamp, &stampLength), SQL_SUCCESS);
        ASSERT_EQ(Exec(road, kTimestamp), SQL_SUCCESS) << Records().front();
        ASSERT_EQ(entries.fetch(statement_), SQL_SUCCESS_WITH_INFO);
        EXPECT_EQ(Records(), std::vector<std::string>{"01004 row 1 column 1"});
        EXPECT_STREQ(stamp, "2024-01-02 03:04:05");
        EXPECT_EQ(stampLength, 23);
        SQLWCHAR wideStamp[20];
        EXPECT_EQ(entries.getData(statement_, 1, SQL_C_WCHAR, wideStamp, sizeof wideStamp, &length),
                  SQL_SUCCESS_WITH_INFO);
        EXPECT_EQ(Narrowed(wideStamp, 20), "2024-01-02 03:04:05");
        EXPECT_EQ(length, static_cast<SQLLEN>(23 * sizeof(SQLWCHAR)));
        // The next call gives its fraction, then SQL_NO_DATA; read narrow in parts of 20 bytes, the same.
        EXPECT_EQ(entries.getData(statement_, 1, SQL_C_WCHAR, wideStamp, sizeof wideStamp, &length), SQL_SUCCESS);
        EXPECT_EQ(Narrowed(wideStamp, 20), ".123");
        EXPECT_EQ(length, static_cast<SQLLEN>(4 * sizeof(SQLWCHAR)));
        EXPECT_EQ(entries.getData(statement_, 1, SQL_C_WCHAR, wideStamp, sizeof wideStamp, &length), SQL_NO_DATA);
        EXPECT_EQ(ReadInParts(1, SQL_C_CHAR, 20),
                  (std::vector<std::string>{"1 2024-01-02 03:04:05 23 01004", "0 .123 4", "100"}));
        EXPECT_EQ(read_, "2024-01-02 03:04:05.123");
        // Read again in another C type: afresh, the refusals as ever.
        EXPECT_EQ(ReadInParts(1, SQL_C_WCHAR, 12 * sizeof(SQLWCHAR)), std::vector<std::string>{"-1 22003"});
        char twelve[12] = "###########";
        length = -9;
        EXPECT_EQ(entries.getData(statement_, 1, SQL_C_CHAR, twelve, sizeof twelve, &length), SQL_ERROR);
        EXPECT_EQ(Records(), std::vector<std::string>{"22003" + unnumbered});
        EXPECT_STREQ(twelve, "###########");
        EXPECT_EQ(length, -9);
        char whole[24];
        EXPECT_EQ(entries.getData(statement_, 1, SQL_C_CHAR, whole, sizeof whole, &length), SQL_SUCCESS);
        EXPECT_STREQ(whole, "2024-01-02 03:04:05.123");
        EXPECT_EQ(entries.getData(statement_, 1, SQL_C_CHAR, whole, sizeof whole, &length), SQL_NO_DATA);
        EXPECT_EQ(entries.fetch(statement_), SQL_NO_DATA);
        Close();
    }
}

TEST_F(ShortTextBuffer, ThroughTheDriverManager) {
    Run(kManager);
}

TEST_F(ShortTextBuffer, WithTheDriverLoadedDirectly) {
    DirectDriver driver(QUARRY_DRIVER_PATH);
    ASSERT_TRUE(driver.Loaded()) << driver.Error();
    const EntryPoints entries = DriverEntryPoints(driver);
    ASSERT_EQ(driver.Error(), "");
    Run(entries);
    // The handles go before the library.
    Close();
    entries_ = nullptr;
}

}  // namespace
}  // namespace quarry_e2e
