/*
 * Puts a scripted client and an in-memory fetcher behind the driver's ordinary entry points. SetUp
 * installs two factories: connecting builds a FakeQueryClient and keeps its address in `client_`,
 * and producing a result reads that client's `result`. A test therefore calls Connect first, then
 * fills `client_->result`, then executes. TearDown frees the environment and clears the factories,
 * which are held by the driver and not by the fixture.
 */
#include "statement_support.h"

#include <memory>
#include <mutex>

#include "driver.h"
#include "driver_overrides.h"
#include "odbc_api.h"
#include "result_set_fetcher/fetcher_factory.h"
#include "sql_exception.h"

namespace quarry_test {

FakeQueryClient::FakeQueryClient(ConnectionSettings& settings) : QuarryClient(NoServiceClients{}, settings, nullptr) {
    SetConnected(true);
}

void FakeQueryClient::ExecuteQuery(QueryContext& context) {
    size_t number = 0;
    {
        std::lock_guard<std::mutex> lock(executedMutex_);
        // Copied before the id and statement type are written below, so the record keeps what the
        // caller sent. The count is read under the same lock, which gives the first execution
        // "query-1" and the next "query-2" even across threads.
        executed.push_back(context);
        number = executed.size();
    }
    // Called after the lock is released, so the callback can start another execution on this
    // client without deadlocking. It comes before the failure check, so it runs for failing
    // queries too.
    if (whileRunning) whileRunning();
    if (result.fail) throw SqlException("Query failed", "HY000", SQL_ERROR);
    context.queryExecutionId = "query-" + std::to_string(number);
    context.statementType = result.statementType;
}

QueryColumnInfo Column(const std::string& name, const std::string& type, int32_t precision, int32_t scale) {
    QueryColumnInfo column;
    column.name = name;
    column.label = name;
    column.type = type;
    column.precision = precision;
    column.scale = scale;
    column.tableName = "t";
    column.schemaName = "s";
    column.catalogName = "c";
    return column;
}

std::string FirstState(SQLSMALLINT kind, SQLHANDLE handle) {
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR message[512];
    SQLSMALLINT length = 0;
    const SQLRETURN rc =
        api::DriverGetDiagRec<SQLCHAR>(kind, handle, 1, state, &native, message, sizeof(message), &length);
    if (rc == SQL_INVALID_HANDLE) return "gone";
    // SQL_SUCCESS_WITH_INFO is accepted because a message cut to the 512-byte buffer still comes
    // with a complete SQLSTATE.
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return "";
    return reinterpret_cast<const char*>(state);
}

Environment* NewEnvironment() {
    return Driver::instance().Lookup<Environment>(Driver::instance().allocateEnvironment());
}

void StatementTest::SetUp() {
    env_ = NewEnvironment();
    ConnectFactories factories;
    factories.buildProvider = [](const ConnectionSettings&) {
        return std::shared_ptr<Tav::Auth::TAVCredentialsProvider>();
    };
    factories.buildClient = [this](ConnectionSettings& settings, std::shared_ptr<Tav::Auth::TAVCredentialsProvider>) {
        auto client = std::make_shared<FakeQueryClient>(settings);
        // Borrowed pointer: the shared_ptr handed to the driver owns the client, and a later
        // connect makes `client_` point at the newer one.
        client_ = client.get();
        return client;
    };
    Driver::Overrides().SetConnectFactories(factories);
    Driver::Overrides().SetResultFetcherFactory(
        [this](ResultFetcherKind kind, QuarryClient&, std::shared_ptr<Tav::Auth::TAVCredentialsProvider>,
               ConnectionSettings&, QueryContext&, Statement& statement) -> std::unique_ptr<ResultSetFetcherBase> {
            if (kind != ResultFetcherKind::GetQueryResults) return nullptr;
            // Read when a fetcher is built, not in SetUp, so a test can change `result` between
            // executions.
            const ScriptedResult& r = client_->result;
            if (!r.hasRows) return std::make_unique<InMemoryResultFetcher>(statement, r.updateCount);
            return std::make_unique<InMemoryResultFetcher>(statement, r.columns, r.rows, r.blockSize);
        });
    conn_ = env_->allocateConnection();
}

void StatementTest::TearDown() {
    env_->DeallocateSelf();
    // buildClient and the fetcher factory capture `this`; left installed, they would outlive the
    // fixture.
    Driver::Overrides().SetConnectFactories({});
    Driver::Overrides().SetResultFetcherFactory(nullptr);
}

void StatementTest::Connect(const std::string& extra) {
    ConnectionRequest request;
    request.kind = ConnectKind::DriverConnect;
    // The first occurrence of a key wins: the extra keys come first.
    request.connectionString = (extra.empty() ? "" : extra + ";") +
                               "TavRegion=us-test-1;UID=QKEYTESTID01;PWD=example;ResultFetcher=GetQueryResults";
    request.driverCompletion = SQL_DRIVER_NOPROMPT;
    // A failed ASSERT leaves only this helper; the calling test runs on.
    ASSERT_EQ(SQL_SUCCESS, conn_->EstablishConnection(request));
    ASSERT_NE(nullptr, client_);
}

SQLHSTMT StatementTest::NewStatement() {
    SQLHANDLE handle = nullptr;
    EXPECT_EQ(SQL_SUCCESS, api::DriverAllocHandle(SQL_HANDLE_STMT, conn_->GetHandle(), &handle));
    return handle;
}

Statement& StatementTest::Stmt(SQLHSTMT handle) {
    return *Driver::instance().Lookup<Statement>(handle);
}

std::string StatementTest::State(SQLHANDLE handle) {
    StatusRecord record;
    OdbcHandle* object = nullptr;
    if (auto* s = Driver::instance().Lookup<Statement>(handle)) object = s;
    if (auto* d = Driver::instance().Lookup<Descriptor>(handle)) object = d;
    if (auto* c = Driver::instance().Lookup<Connection>(handle)) object = c;
    // A handle found in none of the three lookups also gives "", so use FirstState to tell a freed
    // handle from one without records.
    if (object == nullptr || !object->GetStatusRecord(1, record)) return "";
    return record.sqlState;
}

int StatementTest::Records(SQLHANDLE handle) {
    if (auto* s = Driver::instance().Lookup<Statement>(handle)) return s->GetNumberOfRecords();
    if (auto* d = Driver::instance().Lookup<Descriptor>(handle)) return d->GetNumberOfRecords();
    return -1;
}

SQLRETURN StatementTest::ExecDirect(SQLHSTMT statement, const std::string& text) {
    // The entry point takes a non-const SQLCHAR*, hence the copy. SQL_NTS makes the text end at
    // the first null character.
    std::string copy = text;
    return api::DriverExecDirect<SQLCHAR>(statement, reinterpret_cast<SQLCHAR*>(copy.data()), SQL_NTS);
}

SQLRETURN StatementTest::Prepare(SQLHSTMT statement, const std::string& text) {
    std::string copy = text;
    return api::DriverPrepare<SQLCHAR>(statement, reinterpret_cast<SQLCHAR*>(copy.data()), SQL_NTS);
}

SQLRETURN StatementTest::SetAttr(SQLHSTMT statement, SQLINTEGER attribute, uintptr_t value) {
    return api::DriverSetStmtAttr(statement, attribute, reinterpret_cast<SQLPOINTER>(value), 0);
}

SQLRETURN StatementTest::SetAttrPtr(SQLHSTMT statement, SQLINTEGER attribute, void* value) {
    return api::DriverSetStmtAttr(statement, attribute, value, SQL_IS_POINTER);
}

uint64_t StatementTest::GetAttr(SQLHSTMT statement, SQLINTEGER attribute, SQLRETURN* rc) {
    // Zeroed so that an attribute narrower than eight bytes leaves no stray upper bytes. A failure
    // can also read as 0; pass `rc` to tell the two apart.
    uint64_t value = 0;
    const SQLRETURN result = api::DriverGetStmtAttr(statement, attribute, &value, sizeof(value), nullptr);
    if (rc != nullptr) *rc = result;
    return value;
}

}  // namespace quarry_test
