// bench-deps: quarry_driver
// Fetching bound columns through the statement over the in-memory result
// fetcher: rows per second with one row per SQLFetch and with row arrays.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "in_memory_statement.h"

namespace {

constexpr int kRows = 20000;

void FetchRows(benchmark::State &state) {
    const auto arraySize = static_cast<SQLULEN>(state.range(0));
    Environment &env = bench_support::NewEnvironment();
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
    SQLHSTMT stmt = bench_support::ConnectInMemoryStatement(env, [&](Statement &statement) {
        return std::make_unique<InMemoryResultFetcher>(statement, columns, std::move(pending));
    });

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
    bench_support::ReleaseInMemory(env);
}
BENCHMARK(FetchRows)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
