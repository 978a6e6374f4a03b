// bench-deps: quarry_driver
// How long a second thread waits for a statement that another thread reads
// row by row (SQLFetch, then SQLGetData per column, over and over): the
// second thread calls SQLCancel 1,000 times, a short pause apart, and each
// call is timed. Beside it, in the same run, the same load with a std::mutex
// taken around each of the reader's calls and by the second thread instead
// of SQLCancel: the reference for a lock that hands over. Counters: the
// median and the worst wait, in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "in_memory_statement.h"

namespace {

constexpr int kRows = 5000;
constexpr int kColumns = 4;
constexpr int kWaits = 1000;

// A connected statement over an in-memory result of kRows rows, read again
// from the start whenever it ends.
class ReadStatement {
  public:
    ReadStatement() : env_(bench_support::NewEnvironment()) {
        for (int c = 0; c < kColumns; ++c) {
            columns_.emplace_back();
            columns_.back().name = "c" + std::to_string(c);
            columns_.back().type = c % 2 ? "varchar" : "bigint";
        }
        for (int i = 0; i < kRows; ++i) {
            const std::string n = std::to_string(i);
            rows_.push_back(TextRow{n, "item-" + n, n + n, "note " + n});
        }
        stmt_ = bench_support::ConnectInMemoryStatement(env_, [this](Statement &statement) {
            return std::make_unique<InMemoryResultFetcher>(statement, columns_, rows_);
        });
    }
    ~ReadStatement() { bench_support::ReleaseInMemory(env_); }

    SQLHSTMT Handle() const { return stmt_; }

    // Reads row by row until `stop`; `around` runs each driver call.
    template <typename Around> void ReadUntil(const std::atomic<bool> &stop, Around around) {
        std::string text = "SELECT * FROM t";
        char cell[64];
        SQLLEN indicator = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            around([&] { api::DriverCloseCursor(stmt_); });
            around([&] { api::DriverExecDirect<SQLCHAR>(stmt_, reinterpret_cast<SQLCHAR *>(text.data()), SQL_NTS); });
            for (bool more = true; more && !stop.load(std::memory_order_relaxed);) {
                around([&] { more = api::DriverFetch(stmt_) == SQL_SUCCESS; });
                for (SQLUSMALLINT c = 1; more && c <= kColumns; ++c) {
                    around([&] { api::DriverGetData(stmt_, c, SQL_C_CHAR, cell, sizeof(cell), &indicator); });
                }
            }
        }
    }

  private:
    Environment &env_;
    std::vector<QueryColumnInfo> columns_;
    std::vector<TextRow> rows_;
    SQLHSTMT stmt_ = nullptr;
};

// Times `take` kWaits times while `read` runs on another thread; sets the
// counters.
template <typename Read, typename Take> void MeasureWaits(benchmark::State &state, Read read, Take take) {
    std::vector<double> waits;
    for (auto _ : state) {
        waits.clear();
        std::atomic<bool> stop{false};
        std::thread reader([&] { read(stop); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int i = 0; i < kWaits; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(100 + (i * 37) % 200));
            const auto start = std::chrono::steady_clock::now();
            take();
            waits.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
        stop = true;
        reader.join();
    }
    std::sort(waits.begin(), waits.end());
    state.counters["median_us"] = waits[waits.size() / 2];
    state.counters["p99_us"] = waits[waits.size() * 99 / 100];
    state.counters["worst_us"] = waits.back();
}

// The driver's own statement lock: SQLCancel from the second thread.
void CancelWhileReading(benchmark::State &state) {
    ReadStatement statement;
    MeasureWaits(
        state,
        [&](const std::atomic<bool> &stop) { statement.ReadUntil(stop, [](auto &&call) { call(); }); },
        [&] { api::DriverCancel(statement.Handle()); });
}
BENCHMARK(CancelWhileReading)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the same reader, each call inside a std::mutex that the
// second thread takes instead.
void StdMutexWhileReading(benchmark::State &state) {
    ReadStatement statement;
    std::mutex mutex;
    MeasureWaits(
        state,
        [&](const std::atomic<bool> &stop) {
            statement.ReadUntil(stop, [&](auto &&call) {
                std::lock_guard<std::mutex> lock(mutex);
                call();
            });
        },
        [&] { std::lock_guard<std::mutex> lock(mutex); });
}
BENCHMARK(StdMutexWhileReading)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
