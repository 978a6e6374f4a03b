// bench-deps: quarry_driver
// The per-row work of the streamed road over a batch of ten thousand rows
// shaped like the fetch comparison's table (bigint, integer, double,
// decimal, two texts, boolean, date, timestamp, text; the last text NULL in
// every tenth row), as the service writes them:
//   BM_ScanBatch    finds each row's values where the row lies in the batch
//                   (StreamedRows, over a fresh copy of the batch each time),
//                   line after line;
//   BM_FillAndBind  fills the row's cells from those values (AssignServiceText;
//                   texts stay where they are) and converts every cell into
//                   the C type the comparison binds its column to (SBIGINT,
//                   SLONG, DOUBLE, else CHAR).
// Counter "ns_per_row" is the figure to compare.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "conversion/converter.h"
#include "result_set_fetcher/stream_result_set.h"

namespace {

constexpr int kRows = 10000;
constexpr int kColumns = 10;

const SQLSMALLINT kSqlTypes[kColumns] = {
    SQL_BIGINT,
    SQL_INTEGER,
    SQL_DOUBLE,
    SQL_DECIMAL,
    SQL_VARCHAR,
    SQL_VARCHAR,
    SQL_BIT,
    SQL_TYPE_DATE,
    SQL_TYPE_TIMESTAMP,
    SQL_VARCHAR};
const SQLSMALLINT kCTypes[kColumns] = {
    SQL_C_SBIGINT,
    SQL_C_SLONG,
    SQL_C_DOUBLE,
    SQL_C_CHAR,
    SQL_C_CHAR,
    SQL_C_CHAR,
    SQL_C_CHAR,
    SQL_C_CHAR,
    SQL_C_CHAR,
    SQL_C_CHAR};

// The batch: one data line per row, then the next token.
std::string MakeBatch() {
    std::mt19937_64 random(7);
    std::string batch;
    char text[64];
    for (int row = 1; row <= kRows; ++row) {
        std::vector<std::string> values;
        values.push_back(std::to_string(row));
        values.push_back(std::to_string(static_cast<int>(random() % 2000000) - 1000000));
        std::snprintf(text, sizeof text, "%.17g", static_cast<double>(random() % 1000000000) / 7919.0);
        values.push_back(text);
        std::snprintf(
            text,
            sizeof text,
            "%lld.%02d",
            static_cast<long long>(random() % 2000000) - 1000000,
            static_cast<int>(random() % 100));
        values.push_back(text);
        std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(random()) >> (random() % 24));
        values.push_back(text);
        values.push_back("item-" + std::to_string(row) + "-" + std::string(8 + random() % 40, 'a' + row % 26));
        values.push_back(random() % 2 ? "t" : "f");
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", 2000 + row % 25, 1 + row % 12, 1 + row % 28);
        values.push_back(text);
        std::snprintf(
            text, sizeof text, "2020-01-01 %02d:%02d:%02d.%06d", row % 24, row % 60, (row * 7) % 60, row % 1000000);
        values.push_back(text);
        values.push_back(row % 10 == 0 ? std::string() : "note " + std::to_string(row % 97));
        batch += "{\"data\":[";
        for (int c = 0; c < kColumns; ++c) {
            if (c != 0)
                batch += ',';
            if (c == kColumns - 1 && row % 10 == 0) {
                batch += "{}";
            } else {
                batch += "{\"varCharValue\":\"" + values[static_cast<size_t>(c)] + "\"}";
            }
        }
        batch += "]}\n";
    }
    batch += "next-token";
    return batch;
}

const std::string &Batch() {
    static const std::string batch = MakeBatch();
    return batch;
}

void Report(benchmark::State &state, int rows = kRows) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows);
    state.counters["ns_per_row"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * rows * 1e-9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ScanBatch(benchmark::State &state) {
    const std::string &batch = Batch();
    std::string body;
    StreamedRows rows;
    const int rowsRead = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // The general reading writes into the batch.
        state.PauseTiming();
        body = batch;
        state.ResumeTiming();
        rows.Start(body);
        for (int row = 0; row < rowsRead; ++row) {
            if (!rows.NextRow()) {
                state.SkipWithError("a row was not read");
                return;
            }
        }
        benchmark::DoNotOptimize(rows.Values().data());
    }
    Report(state, rowsRead);
}
// The whole batch, and a tenth of it, which stays in the processor's cache.
BENCHMARK(BM_ScanBatch)->Arg(kRows)->Arg(kRows / 10);

void BM_FillAndBind(benchmark::State &state) {
    const std::string &batch = Batch();
    std::string body = batch;
    StreamedRows reader;
    reader.Start(body);
    std::vector<std::vector<StreamedValue>> rows(kRows);
    for (auto &row : rows) {
        reader.NextRow();
        row = reader.Values();
    }
    std::vector<ColumnW> cells(kColumns);
    for (int c = 0; c < kColumns; ++c)
        BuildDataColumn(cells[static_cast<size_t>(c)], kSqlTypes[c], false);
    std::vector<std::string> scratch(kColumns);
    char buffers[kColumns][72];
    SQLLEN indicators[kColumns];
    for (auto _ : state) {
        for (const auto &row : rows) {
            for (size_t c = 0; c < kColumns; ++c) {
                ConversionContext context;
                context.target_type = kCTypes[c];
                context.buffer = buffers[c];
                context.buffer_length = sizeof buffers[c];
                context.indicator = &indicators[c];
                const StreamedValue &value = row[c];
                if (value.isText && cells[c].kind() == kStringKind) {
                    benchmark::DoNotOptimize(TextToUserBuffer(value.text, context));
                    continue;
                }
                if (value.isText) {
                    AssignServiceText(cells[c], value.text, scratch[c]);
                } else {
                    cells[c].is_set = false;
                }
                benchmark::DoNotOptimize(TransformDataToUserBuffer(cells[c], context));
            }
            benchmark::ClobberMemory();
        }
    }
    Report(state);
}
BENCHMARK(BM_FillAndBind);

} // namespace

BENCHMARK_MAIN();
