/*
 * Gives each test a statement on a freshly started service, while one object store serves the
 * whole suite. SetUp starts the service with the store's control endpoint, and Connect then opens
 * the connection and allocates the single statement that Exec and SetRowArray work on. Disconnect
 * resets what it frees, so a test can call it, connect again, and still leave the last cleanup to
 * TearDown. RowRecords needs only a statement handle and reads the diagnostics the last call left
 * there.
 */
#include "cask_query_support.h"

#include "scripted_e2e_support.h"

namespace quarry_e2e {

using QuarryTest::LocalQuarryService;

std::vector<std::string> RowRecords(SQLHSTMT stmt, std::vector<std::string>* messages) {
    std::vector<std::string> out;
    // ODBC numbers diagnostic records from 1; the first number without a record ends the loop, and
    // 20 only caps it.
    for (SQLSMALLINT i = 1; i <= 20; ++i) {
        SQLCHAR state[6] = {};
        SQLINTEGER native = 0;
        // A message of more than 511 bytes is cut and reported with SQL_SUCCESS_WITH_INFO, which
        // still counts as success, so its record is kept.
        SQLCHAR message[512] = {};
        SQLSMALLINT length = 0;
        if (!SQL_SUCCEEDED(SQLGetDiagRec(SQL_HANDLE_STMT, stmt, i, state, &native, message, sizeof message, &length)))
            break;
        SQLLEN row = 0;
        SQLINTEGER column = 0;
        EXPECT_EQ(SQLGetDiagField(SQL_HANDLE_STMT, stmt, i, SQL_DIAG_ROW_NUMBER, &row, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(SQLGetDiagField(SQL_HANDLE_STMT, stmt, i, SQL_DIAG_COLUMN_NUMBER, &column, 0, nullptr), SQL_SUCCESS);
        out.push_back(reinterpret_cast<char*>(state) + std::string(" row ") + std::to_string(row) + " column " +
                      std::to_string(column));
        if (messages != nullptr) messages->push_back(reinterpret_cast<char*>(message));
    }
    return out;
}

quarry_test::CaskFake* CaskQueryTest::store_ = nullptr;

void CaskQueryTest::SetUpTestSuite() {
    store_ = new quarry_test::CaskFake(QUARRY_FAKES_DIR "/cask_service.py");
}

void CaskQueryTest::TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
}

void CaskQueryTest::SetUp() {
    DefaultIni();
    StartService();
    // The store outlives the test, so failures and requests left by an earlier test would
    // otherwise count here.
    store_->ClearFailures();
    store_->ClearRequests();
}

void CaskQueryTest::StartService() {
    // The new service is running before the assignment destroys the old one, so its endpoint may
    // differ; connect again after this call.
    service_ = std::make_unique<LocalQuarryService>(std::vector<std::string>{"--cask-control", store_->Endpoint()});
}

SQLRETURN CaskQueryTest::Connect(const std::string& fetcher, const std::string& location, const std::string& extra) {
    const std::string text =
        ServiceConnectionString(service_->Endpoint(), store_->Endpoint(), fetcher, location, extra);
    const SQLRETURN rc = SQLDriverConnect(handles_.dbc, nullptr, (SQLCHAR*)text.c_str(), SQL_NTS, nullptr, 0, nullptr,
                                          SQL_DRIVER_NOPROMPT);
    connected_ = SQL_SUCCEEDED(rc);
    if (connected_) SQLAllocHandle(SQL_HANDLE_STMT, handles_.dbc, &stmt_);
    return rc;
}

void CaskQueryTest::Disconnect() {
    // The statement must go before its connection is closed.
    if (stmt_ != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    stmt_ = SQL_NULL_HSTMT;
    if (connected_) SQLDisconnect(handles_.dbc);
    connected_ = false;
}

SQLRETURN CaskQueryTest::Exec(const std::string& text) {
    return SQLExecDirect(stmt_, (SQLCHAR*)text.c_str(), SQL_NTS);
}

::testing::AssertionResult CaskQueryTest::SetRowArray(SQLULEN rowset, SQLULEN bindType, SQLUSMALLINT* status,
                                                      SQLULEN* fetched) {
    // Stops at the first call that fails, with that call's record.
    const auto failed = [this](const char* what, SQLRETURN rc) {
        return ::testing::AssertionFailure()
               << what << " returned " << rc << ": " << FirstRecord(SQL_HANDLE_STMT, stmt_);
    };
    // Old bindings must go first: the next fetch would otherwise write a whole new rowset into
    // buffers meant for the old one.
    SQLRETURN rc = SQLFreeStmt(stmt_, SQL_UNBIND);
    // Plain SQL_SUCCESS is required, so a warning, such as a changed option value, is a failure
    // too.
    if (rc != SQL_SUCCESS) return failed("SQLFreeStmt(SQL_UNBIND)", rc);
    rc = SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_ARRAY_SIZE, (SQLPOINTER)rowset, 0);
    if (rc != SQL_SUCCESS) return failed("SQL_ATTR_ROW_ARRAY_SIZE", rc);
    rc = SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_STATUS_PTR, status, 0);
    if (rc != SQL_SUCCESS) return failed("SQL_ATTR_ROW_STATUS_PTR", rc);
    rc = SQLSetStmtAttr(stmt_, SQL_ATTR_ROWS_FETCHED_PTR, fetched, 0);
    if (rc != SQL_SUCCESS) return failed("SQL_ATTR_ROWS_FETCHED_PTR", rc);
    rc = SQLSetStmtAttr(stmt_, SQL_ATTR_ROW_BIND_TYPE, (SQLPOINTER)bindType, 0);
    if (rc != SQL_SUCCESS) return failed("SQL_ATTR_ROW_BIND_TYPE", rc);
    return ::testing::AssertionSuccess();
}

}  // namespace quarry_e2e
