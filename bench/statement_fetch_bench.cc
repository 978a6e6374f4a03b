// bench-deps: quarry_driver
// Fetching bound columns through the statement over the in-memory result
// fetcher: rows per second with one row per SQLFetch and with row arrays.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db_client.h"
#include "driver.h"
#include "driver_overrides.h"
#include "odbc_api.h"
#include "odbc_handles/connection_handle.h"
#include "odbc_handles/environment_handle.h"
#include "odbc_handles/statement_handle.h"
#include "query/query_context.h"
#include "result_set_fetcher/fetcher_factory.h"
#include "result_set_fetcher/in_memory_fetcher.h"

namespace {

class BenchClient : public QuarryClient {
  public:
    explicit BenchClient(ConnectionSettings &settings) : QuarryClient(NoServiceClients{}, settings, nullptr) {
        SetConnected(true);
    }
    void ExecuteQuery(QueryContext &context) override { context.statementType = "SELECT"; }
};

constexpr int kRows = 20000;

void FetchRows(benchmark::State &state) {
    const auto arraySize = static_cast<SQLULEN>(state.range(0));
    Environment &env = Driver::instance().allocateEnvironment();
    ConnectFactories factories;
    factories.buildProvider = [](const ConnectionSettings &) {
        return std::shared_ptr<Tav::Auth::TAVCredentialsProvider>();
    };
    factories.buildClient = [](ConnectionSettings &settings, std::shared_ptr<Tav::Auth::TAVCredentialsProvider>) {
        return std::make_shared<BenchClient>(settings);
    };
    Driver::Overrides().SetConnectFactories(factories);
    std::vector<TextRow> rows;
    for (int i = 0; i < kRows; ++i)
        rows.push_back({std::to_string(i), "name-" + std::to_string(i)});
    std::vector<QueryColumnInfo> columns(2);
    columns[0].name = "id";
    columns[0].type = "integer";
    columns[1].name = "name";
    columns[1].type = "varchar";
    columns[1].precision = 32;
    // The rows of the next result are built before the timed part; the
    // fetcher takes them over without a copy.
    std::vector<TextRow> pending;
    Driver::Overrides().SetResultFetcherFactory(
        [&](ResultFetcherKind,
            QuarryClient &,
            std::shared_ptr<Tav::Auth::TAVCredentialsProvider>,
            ConnectionSettings &,
            QueryContext &,
            Statement &statement) -> std::unique_ptr<ResultSetFetcherBase> {
            return std::make_unique<InMemoryResultFetcher>(statement, columns, std::move(pending));
        });
    Connection *conn = env.allocateConnection();
    ConnectionRequest request;
    request.kind = ConnectKind::DriverConnect;
    request.connectionString = "TavRegion=us-test-1;UID=QKEYTESTID01;PWD=example;ResultFetcher=GetQueryResults";
    conn->EstablishConnection(request);
    SQLHANDLE stmt = nullptr;
    api::DriverAllocHandle(SQL_HANDLE_STMT, conn->GetHandle(), &stmt);

    std::vector<SQLINTEGER> ids(arraySize);
    std::vector<SQLLEN> idInd(arraySize), nameInd(arraySize);
    std::vector<char> names(arraySize * 33);
    api::DriverBindColumn(stmt, 1, SQL_C_SLONG, ids.data(), 0, idInd.data());
    api::DriverBindColumn(stmt, 2, SQL_C_CHAR, names.data(), 33, nameInd.data());
    api::DriverSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(arraySize), 0);
    std::string text = "SELECT id, name FROM t";
    int64_t fetched = 0;
    for (auto _ : state) {
        // Releasing the previous result and copying the rows of the next one
        // are the benchmark's own work, not the driver's.
        state.PauseTiming();
        api::DriverCloseCursor(stmt);
        pending = rows;
        state.ResumeTiming();
        api::DriverExecDirect<SQLCHAR>(stmt, reinterpret_cast<SQLCHAR *>(text.data()), SQL_NTS);
        while (api::DriverFetch(stmt) != SQL_NO_DATA) {
        }
        fetched += kRows;
    }
    state.SetItemsProcessed(fetched);
    env.DeallocateSelf();
    Driver::Overrides().SetConnectFactories({});
    Driver::Overrides().SetResultFetcherFactory(nullptr);
}
BENCHMARK(FetchRows)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
