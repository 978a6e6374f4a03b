// bench-deps: quarry_driver
// The driver's own cost of row-by-row retrieval: one SQLFetch, then one
// SQLGetData(SQL_C_CHAR) per column, through the dispatch functions behind
// the exported entry points, over an in-memory result of ten mixed columns
// (the shape of the comparison table). Rows per second; the cells' text
// conversion is included, the driver manager and the network are not.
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
constexpr int kColumns = 10;

void FetchRowsGetData(benchmark::State &state) {
    Environment &env = Driver::instance().allocateEnvironment();
    ConnectFactories factories;
    factories.buildProvider = [](const ConnectionSettings &) {
        return std::shared_ptr<Tav::Auth::TAVCredentialsProvider>();
    };
    factories.buildClient = [](ConnectionSettings &settings, std::shared_ptr<Tav::Auth::TAVCredentialsProvider>) {
        return std::make_shared<BenchClient>(settings);
    };
    Driver::Overrides().SetConnectFactories(factories);
    const char *const types[kColumns] = {
        "bigint", "integer", "double", "decimal", "varchar", "varchar", "boolean", "date", "timestamp", "varchar"};
    std::vector<QueryColumnInfo> columns(kColumns);
    for (int c = 0; c < kColumns; ++c) {
        columns[c].name = "c" + std::to_string(c);
        columns[c].type = types[c];
    }
    columns[3].precision = 12;
    columns[3].scale = 2;
    std::vector<TextRow> rows;
    for (int i = 0; i < kRows; ++i) {
        const std::string n = std::to_string(i);
        TextRow row = {
            n,
            std::to_string(i * 7919 - 992082),
            "0.857142857142857" + n,
            "-99895" + n + ".70",
            "c4ca4238a",
            "item-" + n + "-eccbc87e4b5ce2fe28308f",
            i % 2 ? "true" : "false",
            "2000-01-02",
            "2020-01-01 00:00:37.000001",
            "note " + n};
        if (i % 10 == 0)
            row[9].reset();
        rows.push_back(std::move(row));
    }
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

    std::string text = "SELECT * FROM t";
    char cell[256];
    SQLLEN indicator = 0;
    int64_t fetched = 0;
    for (auto _ : state) {
        state.PauseTiming();
        api::DriverCloseCursor(stmt);
        pending = rows;
        state.ResumeTiming();
        api::DriverExecDirect<SQLCHAR>(stmt, reinterpret_cast<SQLCHAR *>(text.data()), SQL_NTS);
        while (api::DriverFetch(stmt) != SQL_NO_DATA) {
            for (SQLUSMALLINT c = 1; c <= kColumns; ++c) {
                api::DriverGetData(stmt, c, SQL_C_CHAR, cell, sizeof(cell), &indicator);
                benchmark::DoNotOptimize(indicator);
            }
        }
        fetched += kRows;
    }
    state.SetItemsProcessed(fetched);
    env.DeallocateSelf();
    Driver::Overrides().SetConnectFactories({});
    Driver::Overrides().SetResultFetcherFactory(nullptr);
}
BENCHMARK(FetchRowsGetData)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
