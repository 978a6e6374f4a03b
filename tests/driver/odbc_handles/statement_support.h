// A connected statement over a scripted query client.
//
// FakeQueryClient stands in for the query-service client: every execution
// is recorded (a copy of the query context as it was sent) and answered
// with the scripted result, which the in-memory result fetcher then serves
// (registered as the "GetQueryResults" reader, which the fixture's
// connection string selects).
#ifndef QUARRY_TESTS_DRIVER_ODBC_HANDLES_STATEMENT_SUPPORT_H
#define QUARRY_TESTS_DRIVER_ODBC_HANDLES_STATEMENT_SUPPORT_H

#include <sql.h>
#include <sqlext.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "db_client.h"
#include "odbc_handles/connection_handle.h"
#include "odbc_handles/descriptor_handle.h"
#include "odbc_handles/environment_handle.h"
#include "odbc_handles/statement_handle.h"
#include "query/query_context.h"
#include "result_set_fetcher/in_memory_fetcher.h"

namespace quarry_test {

struct ScriptedResult {
    std::vector<QueryColumnInfo> columns;
    std::vector<TextRow> rows;
    bool hasRows = true;  // false: an update count
    int64_t updateCount = 0;
    std::string statementType = "SELECT";
    size_t blockSize = 0;  // rows per block (0: one block)
    bool fail = false;     // the service reports a failed query
};

class FakeQueryClient : public QuarryClient {
public:
    explicit FakeQueryClient(ConnectionSettings& settings);
    void ExecuteQuery(QueryContext& context) override;
    // Connected from construction; a test may say otherwise.
    using QuarryClient::SetConnected;

    ScriptedResult result;
    // Appended by each execution, under a mutex of its own (statements may
    // execute on several threads); read it when no execution runs.
    std::vector<QueryContext> executed;
    std::function<void()> whileRunning;  // called inside each execution

private:
    std::mutex executedMutex_;
};

// One column description of the given service type.
QueryColumnInfo Column(const std::string& name, const std::string& type, int32_t precision = 0, int32_t scale = 0);

// The SQLSTATE of the handle's first record read through the driver's entry point, "" when it has
// none, "gone" when the handle no longer exists.
std::string FirstState(SQLSMALLINT kind, SQLHANDLE handle);

// A new environment in the driver's table (Driver::allocateEnvironment gives
// its handle value).
Environment* NewEnvironment();

class StatementTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Connects with the scripted client; `extra` keys take precedence over
    // the fixture's own.
    void Connect(const std::string& extra = "");
    SQLHSTMT NewStatement();
    Statement& Stmt(SQLHSTMT handle);
    // The SQLSTATE of the handle's first diagnostic record ("" for none) and
    // the number of records (of a statement or descriptor; the SQLSTATE of a
    // connection's too).
    std::string State(SQLHANDLE handle);
    int Records(SQLHANDLE handle);

    SQLRETURN ExecDirect(SQLHSTMT statement, const std::string& text);
    SQLRETURN Prepare(SQLHSTMT statement, const std::string& text);
    SQLRETURN SetAttr(SQLHSTMT statement, SQLINTEGER attribute, uintptr_t value);
    SQLRETURN SetAttrPtr(SQLHSTMT statement, SQLINTEGER attribute, void* value);
    // The attribute read back as an unsigned 64-bit value (pointers too).
    uint64_t GetAttr(SQLHSTMT statement, SQLINTEGER attribute, SQLRETURN* rc = nullptr);

    Environment* env_ = nullptr;
    Connection* conn_ = nullptr;
    FakeQueryClient* client_ = nullptr;
    SQLHSTMT stmt_ = nullptr;
};

}  // namespace quarry_test

#endif
