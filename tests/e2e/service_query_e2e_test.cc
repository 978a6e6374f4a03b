// Queries through iODBC and the production driver against the local Quarry
// service (tests/fakes/quarry_service.py): connection check, polling, and
// rows over the paged and the streamed result roads.
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <cstring>
#include <cwchar>
#include <locale.h>
#include <regex>
#include <string>
#include <vector>

#include "direct_driver_support.h"
#include "odbc_e2e_support.h"
#include "quarry_service_support.h"
#include "result_set_fetcher/result_set_fetcher_base.h"
#include "scripted_e2e_support.h"

namespace quarry_e2e {
namespace {

using QuarryTest::LocalQuarryService;

class ServiceQuery : public ::testing::Test {
protected:
    static void SetUpTestSuite() { service_ = new LocalQuarryService(); }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }

    void SetUp() override { DefaultIni(); }
    void TearDown() override {
        if (stmt_ != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
        if (connected_) SQLDisconnect(handles_.dbc);
    }

    static std::string BaseKeys(const std::string& endpoint,
                                const std::string& secret = LocalQuarryService::kSecretKey) {
        return std::string("DSN=QuarryTest;AuthenticationType=Warden Credentials;UID=") +
               LocalQuarryService::kAccessKey + ";PWD=" + secret + ";EndpointOverride=" + endpoint +
               ";StreamingEndpointOverride=" + endpoint + ";MinQueryExecutionPollingInterval=1;";
    }

    SQLRETURN Connect(const std::string& extra, const std::string& endpoint = service_->Endpoint()) {
        const std::string text = BaseKeys(endpoint) + extra;
        SQLCHAR out[1024];
        SQLSMALLINT outLength = 0;
        const SQLRETURN rc = SQLDriverConnect(handles_.dbc, nullptr, (SQLCHAR*)text.c_str(), SQL_NTS, out, sizeof(out),
                                              &outLength, SQL_DRIVER_NOPROMPT);
        connected_ = SQL_SUCCEEDED(rc);
        if (connected_) SQLAllocHandle(SQL_HANDLE_STMT, handles_.dbc, &stmt_);
        return rc;
    }

    SQLRETURN Exec(const std::string& text) { return SQLExecDirect(stmt_, (SQLCHAR*)text.c_str(), SQL_NTS); }

    static LocalQuarryService* service_;
    Handles handles_;
    SQLHSTMT stmt_ = SQL_NULL_HSTMT;
    bool connected_ = false;
};

LocalQuarryService* ServiceQuery::service_ = nullptr;

const char* const kFetchers[] = {"GetQueryResults", "GetQueryResultsStream", "auto"};

TEST_F(ServiceQuery, ConnectionCheckFailuresReport28000) {
    struct Case {
        const char* what;
        std::string extra;
        std::string endpoint;
        std::string secret;
    } cases[] = {
        {"unknown work group", "Workgroup=missing;", service_->Endpoint(), LocalQuarryService::kSecretKey},
        {"wrong secret", "", service_->Endpoint(), "wrong"},
        // Signed requests never travel in clear to a host off this machine.
        {"plain http to a remote host", "", "http://192.0.2.1:9", LocalQuarryService::kSecretKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Handles handles;
        std::string text = BaseKeys(c.endpoint, c.secret) + c.extra;
        const SQLRETURN rc = SQLDriverConnect(handles.dbc, nullptr, (SQLCHAR*)text.c_str(), SQL_NTS, nullptr, 0,
                                              nullptr, SQL_DRIVER_NOPROMPT);
        EXPECT_EQ(rc, SQL_ERROR);
        EXPECT_EQ(FirstState(SQL_HANDLE_DBC, handles.dbc), "28000");
    }
    ASSERT_EQ(Connect(""), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_DBC, handles_.dbc);
    SQLUINTEGER dead = SQL_CD_TRUE;
    ASSERT_EQ(SQLGetConnectAttr(handles_.dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(dead, static_cast<SQLUINTEGER>(SQL_CD_FALSE));
}

TEST_F(ServiceQuery, FinalStatesAndPollingTimeOut) {
    ASSERT_EQ(Connect("ResultFetcher=GetQueryResults;"), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_DBC, handles_.dbc);
    ASSERT_EQ(Exec("SLOW 3 SELECT 42"), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
    EXPECT_EQ(FetchAllAsText(stmt_), (std::vector<std::vector<std::string>>{{"42"}}));
    SQLCloseCursor(stmt_);

    const struct {
        const char* query;
        const char* state;
    } failures[] = {{"FAIL SYNTAX here", "42000"}, {"FAIL other", "HY000"}, {"CANCEL me", "HY000"}};
    for (const auto& f : failures) {
        SCOPED_TRACE(f.query);
        EXPECT_EQ(Exec(f.query), SQL_ERROR);
        const std::vector<Diag> records = Diagnostics(SQL_HANDLE_STMT, stmt_);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records[0].state, f.state);
        EXPECT_NE(records[0].message.find("[CorvaneQuarry][QuarryClientError]: ErrorType: "), std::string::npos)
            << records[0].message;
    }
}

// The ANSI calls as an application working in UTF-8 makes them: the driver
// manager turns the driver's wide text into the calling thread's multibyte
// encoding (in the "C" locale it stops at the first character beyond ASCII).
class Utf8ThreadLocale {
public:
    Utf8ThreadLocale() : utf8_(newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr)) {
        if (utf8_ != nullptr) previous_ = uselocale(utf8_);
    }
    ~Utf8ThreadLocale() {
        if (utf8_ == nullptr) return;
        uselocale(previous_);
        freelocale(utf8_);
    }
    Utf8ThreadLocale(const Utf8ThreadLocale&) = delete;
    Utf8ThreadLocale& operator=(const Utf8ThreadLocale&) = delete;

private:
    locale_t utf8_;
    locale_t previous_ = LC_GLOBAL_LOCALE;
};

// A failed query's message as the service wrote it: bytes that are not
// UTF-8, or 40,000 characters (80,000 bytes). Through the wide and the ANSI
// calls of the driver manager (which reaches the driver's wide entry points
// for both), the SQLSTATE and a readable message arrive, and every length is
// non-negative and agrees with the text returned.
TEST_F(ServiceQuery, IllFormedAndLongServiceMessagesReachTheApplication) {
    ASSERT_EQ(Connect("ResultFetcher=GetQueryResults;"), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_DBC, handles_.dbc);
    const Utf8ThreadLocale utf8;
    std::vector<SQLWCHAR> wide(32767);
    std::vector<SQLCHAR> narrow(32767);
    SQLWCHAR wstate[6] = {};
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = -1;

    // "No " FF FE "table": two bytes that start no UTF-8 sequence.
    ASSERT_EQ(Exec("FAIL MESSAGE 4E6F20FFFE7461626C65"), SQL_ERROR);
    ASSERT_EQ(SQLGetDiagRecW(SQL_HANDLE_STMT, stmt_, 1, wstate, &native, wide.data(), 1024, &length), SQL_SUCCESS);
    EXPECT_EQ(std::wstring(wstate), L"HY000");
    std::wstring wideMessage(wide.data());
    EXPECT_EQ(static_cast<size_t>(length), wideMessage.size());
    EXPECT_NE(wideMessage.find(L"ExceptionMessage: No \uFFFD\uFFFDtable"), std::wstring::npos);
    length = -1;
    ASSERT_EQ(SQLGetDiagRec(SQL_HANDLE_STMT, stmt_, 1, state, &native, narrow.data(), 1024, &length), SQL_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(state), "HY000");
    std::string narrowMessage(reinterpret_cast<char*>(narrow.data()));
    EXPECT_EQ(static_cast<size_t>(length), narrowMessage.size());
    // (the driver manager sizes the converted text by the driver's count of
    // characters, so the last bytes of a text beyond ASCII are left out)
    EXPECT_NE(narrowMessage.find("ExceptionMessage: No \xEF\xBF\xBD\xEF\xBF\xBD"), std::string::npos) << narrowMessage;

    // 40,000 times U+00E9.
    ASSERT_EQ(Exec("FAIL MESSAGE C3A9 TIMES 40000"), SQL_ERROR);
    for (SQLSMALLINT bufferLength : {32767, 1000}) {
        SCOPED_TRACE(bufferLength);
        length = -1;
        ASSERT_EQ(SQLGetDiagRecW(SQL_HANDLE_STMT, stmt_, 1, wstate, &native, wide.data(), bufferLength, &length),
                  SQL_SUCCESS_WITH_INFO);
        EXPECT_EQ(std::wstring(wstate), L"HY000");
        wideMessage = wide.data();
        EXPECT_EQ(length, 32766);  // characters kept
        EXPECT_EQ(wideMessage.size(), std::min<size_t>(32766, bufferLength - 1));
        EXPECT_NE(wideMessage.find(L"\u00e9\u00e9\u00e9"), std::wstring::npos);

        length = -1;
        EXPECT_EQ(SQLGetDiagRec(SQL_HANDLE_STMT, stmt_, 1, state, &native, narrow.data(), bufferLength, &length),
                  SQL_SUCCESS_WITH_INFO);
        EXPECT_STREQ(reinterpret_cast<char*>(state), "HY000");
        narrowMessage = reinterpret_cast<char*>(narrow.data());
        EXPECT_GE(length, 0);
        EXPECT_GE(static_cast<size_t>(length), narrowMessage.size());
        EXPECT_LT(narrowMessage.size(), static_cast<size_t>(bufferLength));
        EXPECT_NE(narrowMessage.find("\xC3\xA9\xC3\xA9"), std::string::npos);

        // SQLGetDiagField counts bytes.
        length = -1;
        EXPECT_EQ(
            SQLGetDiagFieldW(SQL_HANDLE_STMT, stmt_, 1, SQL_DIAG_MESSAGE_TEXT, wide.data(), bufferLength, &length),
            SQL_SUCCESS_WITH_INFO);
        EXPECT_GE(length, 0);
        EXPECT_GE(static_cast<size_t>(length), std::wcslen(wide.data()) * sizeof(SQLWCHAR));
        EXPECT_LT(std::wcslen(wide.data()) * sizeof(SQLWCHAR), static_cast<size_t>(bufferLength));
        length = -1;
        EXPECT_EQ(
            SQLGetDiagField(SQL_HANDLE_STMT, stmt_, 1, SQL_DIAG_MESSAGE_TEXT, narrow.data(), bufferLength, &length),
            SQL_SUCCESS_WITH_INFO);
        EXPECT_GE(length, 0);
        EXPECT_GE(static_cast<size_t>(length), std::strlen(reinterpret_cast<char*>(narrow.data())));
    }
}

// A 40,000-character connection value comes back in the output connection
// string cut to what a 16-bit length reports (32,766 characters), with
// SQL_SUCCESS_WITH_INFO.
TEST_F(ServiceQuery, LongOutputConnectionStringsKeepTheirLengthsTrue) {
    const std::string text = BaseKeys(service_->Endpoint()) + "Remark=" + std::string(40000, 'v');
    {
        Handles handles;
        std::vector<SQLCHAR> out(32767, '#');
        SQLSMALLINT length = -1;
        EXPECT_EQ(SQLDriverConnect(handles.dbc, nullptr, (SQLCHAR*)text.c_str(), SQL_NTS, out.data(), 32767, &length,
                                   SQL_DRIVER_NOPROMPT),
                  SQL_SUCCESS_WITH_INFO)
            << FirstRecord(SQL_HANDLE_DBC, handles.dbc);
        EXPECT_EQ(length, 32766);
        EXPECT_EQ(std::strlen(reinterpret_cast<char*>(out.data())), 32766u);
        SQLDisconnect(handles.dbc);
    }
    {
        // The driver manager reports a wide application's output length in
        // bytes, four per character, which no 16-bit length holds here; the
        // text itself is checked.
        Handles handles;
        std::wstring in = Wide(text);
        std::vector<SQLWCHAR> out(32767, L'#');
        SQLSMALLINT length = -1;
        EXPECT_EQ(SQLDriverConnectW(handles.dbc, nullptr, in.data(), SQL_NTS, out.data(), 32767, &length,
                                    SQL_DRIVER_NOPROMPT),
                  SQL_SUCCESS_WITH_INFO)
            << FirstRecord(SQL_HANDLE_DBC, handles.dbc);
        EXPECT_EQ(std::wcslen(out.data()), 32766u);
        EXPECT_EQ(std::wstring(out.data()).substr(32766 - 10), std::wstring(10, L'v'));
        SQLDisconnect(handles.dbc);
    }
}

// What iODBC itself answers, which the README's list of what this build does not do gives (the
// driver, loaded directly, answers the whole length and its 01004): a connect output cut short reads
// SQL_SUCCESS_WITH_INFO with no record (iODBC asks the driver SQLGetInfo after the connect, which
// clears the driver's records) and the length of what iODBC copied, in bytes for a wide application;
// a narrow SQLGetDiagField without a buffer reads the byte length of the wide text iODBC would fetch.
// Should iODBC start passing the driver's answers on, this test fails and those lines go.
TEST_F(ServiceQuery, DriverManagerAnswersOnACutConnectOutputAndADiagnosticLength) {
    const std::string text = BaseKeys(service_->Endpoint());
    {
        Handles handles;
        SQLCHAR out[10];
        SQLSMALLINT length = -1;
        EXPECT_EQ(SQLDriverConnect(handles.dbc, nullptr, (SQLCHAR*)text.c_str(), SQL_NTS, out, sizeof(out), &length,
                                   SQL_DRIVER_NOPROMPT),
                  SQL_SUCCESS_WITH_INFO);
        EXPECT_EQ(length, 9);
        EXPECT_STREQ(reinterpret_cast<char*>(out), "Authentic");
        EXPECT_EQ(FirstRecord(SQL_HANDLE_DBC, handles.dbc), "<none>");
        SQLDisconnect(handles.dbc);
    }
    {
        Handles handles;
        std::wstring in = Wide(text);
        SQLWCHAR out[10];
        SQLSMALLINT length = -1;
        EXPECT_EQ(SQLDriverConnectW(handles.dbc, nullptr, in.data(), SQL_NTS, out, 10, &length, SQL_DRIVER_NOPROMPT),
                  SQL_SUCCESS_WITH_INFO);
        EXPECT_EQ(length, static_cast<SQLSMALLINT>(9 * sizeof(SQLWCHAR)));
        EXPECT_EQ(std::wstring(out), L"Authentic");
        EXPECT_EQ(FirstRecord(SQL_HANDLE_DBC, handles.dbc), "<none>");
        SQLDisconnect(handles.dbc);
    }
    {
        Handles handles;
        const std::string refused = BaseKeys(service_->Endpoint(), "wrong");
        ASSERT_EQ(SQLDriverConnect(handles.dbc, nullptr, (SQLCHAR*)refused.c_str(), SQL_NTS, nullptr, 0, nullptr,
                                   SQL_DRIVER_NOPROMPT),
                  SQL_ERROR);
        for (const SQLSMALLINT field : {SQL_DIAG_SQLSTATE, SQL_DIAG_MESSAGE_TEXT, SQL_DIAG_CLASS_ORIGIN}) {
            SCOPED_TRACE(field);
            SQLCHAR value[4096] = {0};
            SQLSMALLINT withBuffer = -1;
            SQLSMALLINT withoutBuffer = -1;
            ASSERT_EQ(SQLGetDiagField(SQL_HANDLE_DBC, handles.dbc, 1, field, value, sizeof(value), &withBuffer),
                      SQL_SUCCESS);
            EXPECT_EQ(withBuffer, static_cast<SQLSMALLINT>(std::strlen(reinterpret_cast<char*>(value))));
            EXPECT_EQ(SQLGetDiagField(SQL_HANDLE_DBC, handles.dbc, 1, field, nullptr, 0, &withoutBuffer),
                      SQL_SUCCESS_WITH_INFO);
            EXPECT_EQ(withoutBuffer, withBuffer * static_cast<SQLSMALLINT>(sizeof(SQLWCHAR)));
        }
        // A buffer passed on as it is, in bytes, to the wide entry point: 100 bytes hold 24 characters.
        SQLCHAR message[100] = {0};
        SQLSMALLINT length = -1;
        EXPECT_EQ(
            SQLGetDiagField(SQL_HANDLE_DBC, handles.dbc, 1, SQL_DIAG_MESSAGE_TEXT, message, sizeof(message), &length),
            SQL_SUCCESS_WITH_INFO);
        EXPECT_EQ(std::strlen(reinterpret_cast<char*>(message)), 24u);
        EXPECT_EQ(length, 24);
    }
}

// SQL_ATTR_PACKET_SIZE set before the connect, which the README's list of what this build does not do
// gives: iODBC keeps it until the driver is connected and sets it then, which the driver refuses once
// connected (IM006 on the connect), so it reads back 0; the driver loaded directly keeps it. Should
// iODBC start setting it before the connect, this test fails and that line goes.
TEST_F(ServiceQuery, DriverManagerLosesAPacketSizeSetBeforeTheConnect) {
    const std::string text = BaseKeys(service_->Endpoint());
    SQLUINTEGER value = 77;
    SQLCHAR out[2048];
    SQLSMALLINT length = 0;
    {
        Handles handles;
        ASSERT_EQ(SQLSetConnectAttr(handles.dbc, SQL_ATTR_PACKET_SIZE, reinterpret_cast<SQLPOINTER>(4096), 0),
                  SQL_SUCCESS);
        ASSERT_EQ(SQLDriverConnect(handles.dbc, nullptr, (SQLCHAR*)text.c_str(), SQL_NTS, out, sizeof(out), &length,
                                   SQL_DRIVER_NOPROMPT),
                  SQL_SUCCESS_WITH_INFO);
        const std::vector<Diag> records = Diagnostics(SQL_HANDLE_DBC, handles.dbc);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].state, "IM006");
        EXPECT_EQ(records[0].message, "[iODBC][Driver Manager]Driver's SQLSetConnectOption failed");
        EXPECT_EQ(SQLGetConnectAttr(handles.dbc, SQL_ATTR_PACKET_SIZE, &value, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(value, 0u);
        SQLDisconnect(handles.dbc);
    }
    DirectDriver driver(QUARRY_DRIVER_PATH);
    ASSERT_TRUE(driver.Loaded()) << driver.Error();
    auto allocHandle = QUARRY_DIRECT_ENTRY(driver, SQLAllocHandle);
    auto freeHandle = QUARRY_DIRECT_ENTRY(driver, SQLFreeHandle);
    auto setEnvAttr = QUARRY_DIRECT_ENTRY(driver, SQLSetEnvAttr);
    auto setAttr = QUARRY_DIRECT_ENTRY(driver, SQLSetConnectAttr);
    auto getAttr = QUARRY_DIRECT_ENTRY(driver, SQLGetConnectAttr);
    auto driverConnect = QUARRY_DIRECT_ENTRY(driver, SQLDriverConnect);
    auto disconnect = QUARRY_DIRECT_ENTRY(driver, SQLDisconnect);
    ASSERT_TRUE(allocHandle && freeHandle && setEnvAttr && setAttr && getAttr && driverConnect && disconnect)
        << driver.Error();
    SQLHANDLE env = nullptr, dbc = nullptr;
    ASSERT_EQ(allocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
    ASSERT_EQ(setEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0), SQL_SUCCESS);
    ASSERT_EQ(allocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_SUCCESS);
    EXPECT_EQ(setAttr(dbc, SQL_ATTR_PACKET_SIZE, reinterpret_cast<SQLPOINTER>(4096), 0), SQL_SUCCESS);
    EXPECT_EQ(
        driverConnect(dbc, nullptr, (SQLCHAR*)text.c_str(), SQL_NTS, out, sizeof(out), &length, SQL_DRIVER_NOPROMPT),
        SQL_SUCCESS);
    value = 77;
    EXPECT_EQ(getAttr(dbc, SQL_ATTR_PACKET_SIZE, &value, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(value, 4096u);
    disconnect(dbc);
    freeHandle(SQL_HANDLE_DBC, dbc);
    freeHandle(SQL_HANDLE_ENV, env);
}

TEST_F(ServiceQuery, PollingGivesUpAfterMaxPollDuration) {
    ASSERT_EQ(Connect("MaxPollDuration=0;"), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_DBC, handles_.dbc);
    EXPECT_EQ(Exec("SLOW 5 SELECT 1"), SQL_ERROR);
    const std::vector<Diag> records = Diagnostics(SQL_HANDLE_STMT, stmt_);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].state, "HYT00");
    EXPECT_EQ(records[0].message, "Timeout expired");
}

TEST_F(ServiceQuery, RowsOverEveryFetcherWithSmallBlocks) {
    for (const char* fetcher : kFetchers) {
        SCOPED_TRACE(fetcher);
        ASSERT_EQ(Connect(std::string("RowsToFetchPerBlock=2;ResultFetcher=") + fetcher + ";"), SQL_SUCCESS)
            << FirstRecord(SQL_HANDLE_DBC, handles_.dbc);
        ASSERT_EQ(Exec("SELECT ROWS 5 COLS 2"), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
        SQLSMALLINT columns = 0;
        ASSERT_EQ(SQLNumResultCols(stmt_, &columns), SQL_SUCCESS);
        EXPECT_EQ(columns, 2);
        std::vector<std::vector<std::string>> expected;
        for (int i = 1; i <= 5; ++i) {
            expected.push_back({"r" + std::to_string(i) + "c1", "r" + std::to_string(i) + "c2"});
        }
        EXPECT_EQ(FetchAllAsText(stmt_), expected);
        EXPECT_EQ(SQLFetch(stmt_), SQL_NO_DATA);
        SQLCloseCursor(stmt_);

        ASSERT_EQ(Exec("SELECT NULLS"), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
        EXPECT_EQ(FetchAllAsText(stmt_), (std::vector<std::vector<std::string>>{{"", "<null>", "x"}}));
        SQLCloseCursor(stmt_);

        // Texts that travel escaped: quotes, backslashes, line breaks and tabs.
        ASSERT_EQ(Exec("SELECT MULTILINE"), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
        EXPECT_EQ(FetchAllAsText(stmt_), (std::vector<std::vector<std::string>>{{"a\"b\nc", "<null>", "d"}}));
        SQLCloseCursor(stmt_);
        const std::string echoed = "SELECT 'back\\slash\ttab \"quoted\"'";
        ASSERT_EQ(Exec(echoed), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
        EXPECT_EQ(FetchAllAsText(stmt_), (std::vector<std::vector<std::string>>{{echoed}}));
        SQLCloseCursor(stmt_);

        ASSERT_EQ(Exec("INSERT INTO t VALUES (1)"), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
        SQLLEN count = 0;
        ASSERT_EQ(SQLRowCount(stmt_, &count), SQL_SUCCESS);
        EXPECT_EQ(count, 3);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
        stmt_ = SQL_NULL_HSTMT;
        SQLDisconnect(handles_.dbc);
        connected_ = false;
    }
}

// A data source may carry -1 for either time-out: the longest wait (4294967295 ms, about 49.7 days), so
// the connect and the rows go through as with any other time-out.
TEST_F(ServiceQuery, NegativeTimeOutsAreTheLongestWait) {
    for (const char* fetcher : {"GetQueryResults", "GetQueryResultsStream"}) {
        SCOPED_TRACE(fetcher);
        ASSERT_EQ(Connect(std::string("ConnectionTimeout=-1;RequestTimeout=-1;ResultFetcher=") + fetcher + ";"),
                  SQL_SUCCESS)
            << FirstRecord(SQL_HANDLE_DBC, handles_.dbc);
        ASSERT_EQ(Exec("SELECT ROWS 3 COLS 1"), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
        EXPECT_EQ(FetchAllAsText(stmt_), (std::vector<std::vector<std::string>>{{"r1c1"}, {"r2c1"}, {"r3c1"}}));
        SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
        stmt_ = SQL_NULL_HSTMT;
        SQLDisconnect(handles_.dbc);
        connected_ = false;
    }
}

TEST_F(ServiceQuery, BoundRowArraysAcrossBlocks) {
    for (const char* fetcher : kFetchers) {
        SCOPED_TRACE(fetcher);
        ASSERT_EQ(Connect(std::string("RowsToFetchPerBlock=3;ResultFetcher=") + fetcher + ";"), SQL_SUCCESS);
        ASSERT_EQ(Exec("SELECT ROWS 7 COLS 2"), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
        constexpr int kArray = 4;
        char first[kArray][16];
        SQLLEN firstLength[kArray];
        char second[kArray][16];
        SQLLEN secondLength[kArray];
        SQLULEN fetched = 0;
        ASSERT_EQ(SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, (SQLPOINTER)(SQLULEN)kArray, 0), SQL_SUCCESS);
        ASSERT_EQ(SQLSetStmtAttr(stmt_, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
        ASSERT_EQ(SQLBindCol(stmt_, 1, SQL_C_CHAR, first, sizeof(first[0]), firstLength), SQL_SUCCESS);
        ASSERT_EQ(SQLBindCol(stmt_, 2, SQL_C_CHAR, second, sizeof(second[0]), secondLength), SQL_SUCCESS);
        std::vector<std::string> seen;
        SQLRETURN rc;
        while ((rc = SQLFetch(stmt_)) == SQL_SUCCESS) {
            for (SQLULEN i = 0; i < fetched; ++i) seen.push_back(std::string(first[i]) + "/" + second[i]);
        }
        EXPECT_EQ(rc, SQL_NO_DATA) << FirstRecord(SQL_HANDLE_STMT, stmt_);
        ASSERT_EQ(seen.size(), 7u);
        EXPECT_EQ(seen.front(), "r1c1/r1c2");
        EXPECT_EQ(seen.back(), "r7c1/r7c2");
        SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
        stmt_ = SQL_NULL_HSTMT;
        SQLDisconnect(handles_.dbc);
        connected_ = false;
    }
}

// Bound narrow and wide texts, SQLGetData in small pieces and again on a bound
// column, across batch ends: every road gives the same texts.
TEST_F(ServiceQuery, TextsReadInPiecesBoundAndAgainAcrossBlocks) {
    for (const char* fetcher : kFetchers) {
        SCOPED_TRACE(fetcher);
        ASSERT_EQ(Connect(std::string("RowsToFetchPerBlock=3;ResultFetcher=") + fetcher + ";"), SQL_SUCCESS);
        ASSERT_EQ(Exec("SELECT ROWS 7 COLS 3"), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
        char first[16];
        SQLLEN firstLength = 0;
        wchar_t third[16];
        SQLLEN thirdLength = 0;
        ASSERT_EQ(SQLBindCol(stmt_, 1, SQL_C_CHAR, first, sizeof(first), &firstLength), SQL_SUCCESS);
        ASSERT_EQ(SQLBindCol(stmt_, 3, SQL_C_WCHAR, third, sizeof(third), &thirdLength), SQL_SUCCESS);
        int row = 0;
        SQLRETURN rc;
        while ((rc = SQLFetch(stmt_)) == SQL_SUCCESS) {
            ++row;
            const std::string prefix = "r" + std::to_string(row) + "c";
            EXPECT_EQ(std::string(first, static_cast<size_t>(firstLength)), prefix + "1");
            EXPECT_EQ(thirdLength, static_cast<SQLLEN>(4 * sizeof(wchar_t)));
            EXPECT_EQ(std::wstring(third), std::wstring(L"r") + std::to_wstring(row) + L"c3");
            // Column 2 in pieces of two characters and a terminator.
            std::string second;
            char piece[3];
            SQLLEN length = 0;
            for (int i = 0;
                 i < 8 && (rc = SQLGetData(stmt_, 2, SQL_C_CHAR, piece, sizeof(piece), &length)) != SQL_NO_DATA; ++i) {
                ASSERT_TRUE(SQL_SUCCEEDED(rc)) << FirstRecord(SQL_HANDLE_STMT, stmt_);
                second += piece;
            }
            EXPECT_EQ(second, prefix + "2");
            // A bound column read once more, whole.
            char again[16];
            ASSERT_EQ(SQLGetData(stmt_, 1, SQL_C_CHAR, again, sizeof(again), &length), SQL_SUCCESS);
            EXPECT_EQ(std::string(again), prefix + "1");
        }
        EXPECT_EQ(rc, SQL_NO_DATA) << FirstRecord(SQL_HANDLE_STMT, stmt_);
        EXPECT_EQ(row, 7);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
        stmt_ = SQL_NULL_HSTMT;
        SQLDisconnect(handles_.dbc);
        connected_ = false;
    }
}

// A row refused at the start of a new batch: the batch was received into the same memory as the one
// the row before came from. The fetch fails with the refusal, SQLGetData reads nothing (HY109), never
// the row before (nothing reads that memory any more), and the next fetch delivers the row after it.
TEST_F(ServiceQuery, ARefusedRowReadsAsNothingAndTheNextFetchGoesOn) {
    for (const char* fetcher : {"GetQueryResultsStream", "GetQueryResults"}) {
        SCOPED_TRACE(fetcher);
        ASSERT_EQ(Connect(std::string("RowsToFetchPerBlock=2;ResultFetcher=") + fetcher + ";"), SQL_SUCCESS);
        ASSERT_EQ(Exec("SELECT ROWS 4 COLS 2 WIDEROW 3"), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
        const auto read = [this](SQLUSMALLINT column) {
            char text[16] = {};
            SQLLEN length = 0;
            if (SQLGetData(stmt_, column, SQL_C_CHAR, text, sizeof(text), &length) != SQL_SUCCESS)
                return FirstState(SQL_HANDLE_STMT, stmt_);
            return std::string(text);
        };
        ASSERT_EQ(SQLFetch(stmt_), SQL_SUCCESS);
        ASSERT_EQ(SQLFetch(stmt_), SQL_SUCCESS);
        EXPECT_EQ(read(1), "r2c1");
        EXPECT_EQ(SQLFetch(stmt_), SQL_ERROR);
        EXPECT_EQ(FirstRecord(SQL_HANDLE_STMT, stmt_), std::string("HY000 ") + kSingleColumnExpectedMessage);
        EXPECT_EQ(read(1), "HY109");
        EXPECT_EQ(read(2), "HY109");
        ASSERT_EQ(SQLFetch(stmt_), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
        EXPECT_EQ(read(1), "r4c1");
        EXPECT_EQ(read(2), "r4c2");
        EXPECT_EQ(SQLFetch(stmt_), SQL_NO_DATA);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
        stmt_ = SQL_NULL_HSTMT;
        SQLDisconnect(handles_.dbc);
        connected_ = false;
    }
}

TEST_F(ServiceQuery, ALostBlockIsReportedOnEveryLaterFetch) {
    for (const char* fetcher : {"GetQueryResults", "GetQueryResultsStream"}) {
        SCOPED_TRACE(fetcher);
        ASSERT_EQ(Connect(std::string("RowsToFetchPerBlock=2;ResultFetcher=") + fetcher + ";"), SQL_SUCCESS);
        ASSERT_EQ(Exec("SELECT ROWS 5 BREAKPAGES"), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
        int rows = 0;
        while (SQLFetch(stmt_) == SQL_SUCCESS) ++rows;
        EXPECT_GE(rows, 1);
        EXPECT_LE(rows, 2);
        EXPECT_EQ(FirstState(SQL_HANDLE_STMT, stmt_), "HY000") << FirstRecord(SQL_HANDLE_STMT, stmt_);
        // The failed load delivered no row: nothing is read, never the row before it.
        char text[16] = {};
        SQLLEN length = 0;
        EXPECT_EQ(SQLGetData(stmt_, 1, SQL_C_CHAR, text, sizeof(text), &length), SQL_ERROR) << text;
        EXPECT_EQ(FirstState(SQL_HANDLE_STMT, stmt_), "HY109");
        // The result is not complete: it must never look finished.
        EXPECT_EQ(SQLFetch(stmt_), SQL_ERROR);
        EXPECT_EQ(SQLFetch(stmt_), SQL_ERROR);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
        stmt_ = SQL_NULL_HSTMT;
        SQLDisconnect(handles_.dbc);
        connected_ = false;
    }
}

// A page or batch lost within a row set ends the row set there: the rows before it are delivered and
// counted (SQL_SUCCESS_WITH_INFO with the error), SQLGetData reads the last of them, and every later
// fetch fails.
TEST_F(ServiceQuery, ALostBlockEndsTheRowSetAfterTheRowsBeforeIt) {
    for (const char* fetcher : {"GetQueryResults", "GetQueryResultsStream"}) {
        SCOPED_TRACE(fetcher);
        ASSERT_EQ(Connect(std::string("RowsToFetchPerBlock=2;ResultFetcher=") + fetcher + ";"), SQL_SUCCESS);
        constexpr SQLULEN kSet = 3;
        char names[kSet][16];
        SQLLEN lengths[kSet];
        SQLUSMALLINT status[kSet];
        SQLULEN fetched = 99;
        ASSERT_EQ(SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, (SQLPOINTER)kSet, 0), SQL_SUCCESS);
        ASSERT_EQ(SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_STATUS_PTR, status, 0), SQL_SUCCESS);
        ASSERT_EQ(SQLSetStmtAttr(stmt_, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
        ASSERT_EQ(SQLBindCol(stmt_, 1, SQL_C_CHAR, names, sizeof names[0], lengths), SQL_SUCCESS);
        ASSERT_EQ(Exec("SELECT ROWS 5 BREAKPAGES"), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
        EXPECT_EQ(SQLFetch(stmt_), SQL_SUCCESS_WITH_INFO);
        EXPECT_EQ(FirstState(SQL_HANDLE_STMT, stmt_), "HY000") << FirstRecord(SQL_HANDLE_STMT, stmt_);
        ASSERT_GE(fetched, 1u);
        ASSERT_LT(fetched, kSet);
        for (SQLULEN r = 0; r < kSet; ++r) {
            if (r < fetched) {
                EXPECT_EQ(std::string(names[r]), "r" + std::to_string(r + 1) + "c1");
                EXPECT_EQ(status[r], SQL_ROW_SUCCESS);
            } else {
                EXPECT_EQ(status[r], SQL_ROW_NOROW);
            }
        }
        char text[16];
        SQLLEN length = 0;
        ASSERT_EQ(SQLGetData(stmt_, 1, SQL_C_CHAR, text, sizeof(text), &length), SQL_SUCCESS);
        EXPECT_EQ(std::string(text), "r" + std::to_string(fetched) + "c1");
        EXPECT_EQ(SQLFetch(stmt_), SQL_ERROR);
        EXPECT_EQ(fetched, 0u);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
        stmt_ = SQL_NULL_HSTMT;
        SQLDisconnect(handles_.dbc);
        connected_ = false;
    }
}

TEST_F(ServiceQuery, ANewQueryStartsAtItsOwnFirstPage) {
    ASSERT_EQ(Connect("RowsToFetchPerBlock=2;ResultFetcher=GetQueryResults;"), SQL_SUCCESS);
    ASSERT_EQ(Exec("SELECT ROWS 9"), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(stmt_), SQL_SUCCESS);  // stops with pages left
    ASSERT_EQ(SQLCloseCursor(stmt_), SQL_SUCCESS);
    ASSERT_EQ(Exec("SELECT 7"), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
    EXPECT_EQ(FetchAllAsText(stmt_), (std::vector<std::vector<std::string>>{{"7"}}));
}

// The MaxResults of every page and batch request in the service's record,
// in the order sent: "MaxResults":<tab>N in a page request's body,
// MaxResults=N in a batch request's query string.
std::vector<std::string> SentBlockSizes(const std::string& requests) {
    static const std::regex kSize(R"(MaxResults(?:\\":\\t|=)(\d+))");
    std::vector<std::string> sizes;
    for (std::sregex_iterator it(requests.begin(), requests.end(), kSize), end; it != end; ++it) {
        sizes.push_back((*it)[1]);
    }
    return sizes;
}

TEST_F(ServiceQuery, EachRoadKeepsTheBlockSizeInsideItsLimits) {
    // A page holds 1 to 1000 rows, a streamed batch 1 to 10,000,000; a
    // negative setting reads as a very large size.
    const struct {
        const char* fetcher;
        const char* rowsPerBlock;
        const char* sent;
    } cases[] = {
        {"GetQueryResults", "0", "1"},
        {"GetQueryResults", "999", "999"},
        {"GetQueryResults", "5000", "1000"},
        {"GetQueryResults", "-1", "1000"},
        {"GetQueryResultsStream", "0", "1"},
        {"GetQueryResultsStream", "5000", "5000"},
        {"GetQueryResultsStream", "20000000", "10000000"},
        {"GetQueryResultsStream", "-1", "10000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fetcher) + " RowsToFetchPerBlock=" + c.rowsPerBlock);
        const size_t before = SentBlockSizes(service_->Requests()).size();
        ASSERT_EQ(Connect(std::string("RowsToFetchPerBlock=") + c.rowsPerBlock + ";ResultFetcher=" + c.fetcher + ";"),
                  SQL_SUCCESS)
            << FirstRecord(SQL_HANDLE_DBC, handles_.dbc);
        ASSERT_EQ(Exec("SELECT ROWS 3"), SQL_SUCCESS) << FirstRecord(SQL_HANDLE_STMT, stmt_);
        EXPECT_EQ(FetchAllAsText(stmt_).size(), 3u);
        const std::vector<std::string> all = SentBlockSizes(service_->Requests());
        const std::vector<std::string> sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        ASSERT_FALSE(sent.empty());
        for (const std::string& size : sent) EXPECT_EQ(size, c.sent);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
        stmt_ = SQL_NULL_HSTMT;
        SQLDisconnect(handles_.dbc);
        connected_ = false;
    }
}

}  // namespace
}  // namespace quarry_e2e
