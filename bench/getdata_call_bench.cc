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

#include "in_memory_statement.h"

namespace {

constexpr int kRows = 20000;
constexpr int kColumns = 10;

void FetchRowsGetData(benchmark::State &state) {
    Environment &env = bench_support::NewEnvironment();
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
    SQLHSTMT stmt = bench_support::ConnectInMemoryStatement(env, [&](Statement &statement) {
        return std::make_unique<InMemoryResultFetcher>(statement, columns, std::move(pending));
    });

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
    bench_support::ReleaseInMemory(env);
}
BENCHMARK(FetchRowsGetData)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
