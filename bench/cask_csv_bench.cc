// bench-deps: quarry_driver
// The object-store result reader's row path: CSV parse + convert of result lines (std::getline,
// ParseCsvLine, AssignData into bigint, varchar, double and date cells), the in-place scan the
// fetcher uses (CsvRecordScanner, AssignServiceText, text cells as views), on one and on four
// threads, beside a memchr scan for line ends over the same bytes in the same run. Rates: bytes_per_second
// (MB/s) and items_per_second (rows/s); with four threads every thread reads its own pass over the
// bytes and the rates are totals over real time.
//
// After the benchmarks, unless --no-file: a 10M-row result file served by a local nginx is read
// through CaskInputStream (blocks of CaskResultBlockSize's minimum, 10 MiB) with the same row path,
// and the peak resident memory growth while reading is printed in bytes and in blocks; the same
// file is then read with 100 MB blocks as single requests and as four-part loads.
//
// With --throttled-range=0 or 1, only this: a result file of --rows rows (default 1,000,000 here) is
// read from the loopback object store of tests/fakes/cask_service.py with the default block size,
// with no failure (0) or with the first ranged read answered "503 SlowDown" once and then served (1),
// and the peak resident memory growth while reading is printed, with the process's peak resident
// set (getrusage). An error reply costs only its own bytes, so the two runs peak alike.
//   cask_csv_bench [benchmark flags] [--rows=N] [--no-file] [--throttled-range=0|1]
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sql.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tav/core/auth/tav_credentials_provider.h>
#include <tav/core/tav_sdk.h>

#include "cask_client.h"
#include "connection_settings.h"
#include "conversion/converter.h"
#include "result_set_fetcher/cask_stream.h"
#include "result_set_fetcher/csv_parser.h"
#include "support/cask_fake.h"
#include "support/loopback_port.h"

extern char **environ;

// The waits of the loopback fake's helpers, outside a test program: the full budget, and a wait that
// gives up ends the run.
namespace quarry_test {
std::chrono::milliseconds WaitBudget() {
    return kWaitLimit;
}
void WaitGaveUp(const char *what, const char *file, int line) {
    std::fprintf(stderr, "%s:%d: gave up waiting for %s\n", file, line, what);
    std::exit(1);
}
} // namespace quarry_test

namespace {

// One result line: bigint, varchar, double, date.
void AppendRow(std::string &out, uint64_t i) {
    char line[128];
    const int n = std::snprintf(
        line,
        sizeof line,
        "\"%llu\",\"name-%llu\",\"%llu.25\",\"2024-%02u-%02u\"\n",
        static_cast<unsigned long long>(i * 7919u),
        static_cast<unsigned long long>(i),
        static_cast<unsigned long long>(i % 100000u),
        static_cast<unsigned>(i % 12 + 1),
        static_cast<unsigned>(i % 28 + 1));
    out.append(line, static_cast<size_t>(n));
}

const std::string &Data() {
    static const std::string data = [] {
        std::string text;
        text.reserve(40u << 20);
        for (uint64_t i = 0; text.size() < (32u << 20); ++i)
            AppendRow(text, i);
        return text;
    }();
    return data;
}

// A read-only stream buffer over bytes in memory, as the input stream's get area is.
class MemoryBuf : public std::streambuf {
  public:
    MemoryBuf(const char *data, size_t size) {
        char *begin = const_cast<char *>(data);
        setg(begin, begin, begin + size);
    }
};

std::vector<ColumnW> Cells() {
    std::vector<ColumnW> cells(4);
    const SQLSMALLINT types[4] = {SQL_BIGINT, SQL_VARCHAR, SQL_DOUBLE, SQL_TYPE_DATE};
    for (size_t i = 0; i < cells.size(); ++i)
        BuildDataColumn(cells[i], types[i], false);
    return cells;
}

// The fetcher's per-row work over every line of `reader`; the number of rows.
uint64_t ParseAndConvert(
    std::istream &reader, std::vector<QuarryColumn> &columns, std::vector<ColumnW> &cells, std::string &line) {
    uint64_t rows = 0;
    while (std::getline(reader, line)) {
        if (!ParseCsvLine(reader, line, columns))
            std::abort();
        for (size_t i = 0; i < cells.size(); ++i) {
            cells[i].is_set = false;
            AssignData(cells[i], columns[i].text, columns[i].present);
        }
        ++rows;
    }
    return rows;
}

void BM_CsvParseConvert(benchmark::State &state) {
    const std::string &data = Data();
    std::vector<QuarryColumn> columns(4);
    std::vector<ColumnW> cells = Cells();
    std::string line;
    uint64_t rows = 0;
    for (auto _ : state) {
        MemoryBuf buffer(data.data(), data.size());
        std::istream reader(&buffer);
        rows += ParseAndConvert(reader, columns, cells, line);
        benchmark::DoNotOptimize(cells.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    state.SetItemsProcessed(static_cast<int64_t>(rows));
}
BENCHMARK(BM_CsvParseConvert)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same rows read the way the fetcher reads them now: each record scanned where it lies
// (CsvRecordScanner), the non-text cells filled with AssignServiceText, the text cell's value left
// as a view into the bytes.
void BM_CsvScanInPlace(benchmark::State &state) {
    const std::string &data = Data();
    std::vector<ColumnW> cells = Cells();
    CsvRecordScanner scanner;
    std::string scratch;
    uint64_t rows = 0;
    for (auto _ : state) {
        const char *p = data.data();
        const char *end = p + data.size();
        while (p < end) {
            scanner.Start(cells.size());
            if (scanner.Scan(p, static_cast<size_t>(end - p), true) != CsvRecordScanner::Result::kRecord)
                std::abort();
            for (size_t i = 0; i < cells.size(); ++i) {
                cells[i].is_set = false;
                if (!scanner.Present(i))
                    continue;
                const std::string_view text = scanner.Text(p, i);
                if (cells[i].kind() == kStringKind) {
                    cells[i].is_set = true;
                    benchmark::DoNotOptimize(text.data());
                    continue;
                }
                AssignServiceText(cells[i], text, scratch);
            }
            p += scanner.Consumed();
            ++rows;
        }
        benchmark::DoNotOptimize(cells.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    state.SetItemsProcessed(static_cast<int64_t>(rows));
}
BENCHMARK(BM_CsvScanInPlace)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MemchrScan(benchmark::State &state) {
    const std::string &data = Data();
    uint64_t lines = 0;
    for (auto _ : state) {
        const char *p = data.data();
        const char *end = p + data.size();
        while (const void *hit = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
            ++lines;
            p = static_cast<const char *>(hit) + 1;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    state.SetItemsProcessed(static_cast<int64_t>(lines));
}
BENCHMARK(BM_MemchrScan)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- the 10M-row result file over a local nginx -------------------------------------------------

// Writes `rows` rows of the benchmark's form to a CSV file at `path`, a megabyte at a time.
void WriteRowsFile(const std::string &path, uint64_t rows) {
    std::ofstream file(path, std::ios::binary);
    std::string chunk;
    for (uint64_t i = 0; i < rows; ++i) {
        AppendRow(chunk, i);
        if (chunk.size() > (1u << 20)) {
            file << chunk;
            chunk.clear();
        }
    }
    file << chunk;
}

// Peak and current resident set (VmHWM, VmRSS) in bytes.
void ReadMemory(uint64_t &peak, uint64_t &current) {
    std::ifstream status("/proc/self/status");
    std::string key;
    peak = current = 0;
    while (status >> key) {
        uint64_t kib = 0;
        if (key == "VmHWM:" && status >> kib)
            peak = kib * 1024;
        if (key == "VmRSS:" && status >> kib)
            current = kib * 1024;
    }
}

// Starts the peak count anew from the current resident set.
bool ResetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return static_cast<bool>(clear);
}

struct FileRun {
    uint64_t rows = 0;
    uint64_t bytes = 0;
    double seconds = 0;
    uint64_t peakGrowth = 0;
};

FileRun ReadResultFile(
    int port,
    const std::string &key,
    uint64_t blockSize,
    const char *multipleThreads,
    const char *secretKey = "secret") {
    ConnectionSettings settings;
    settings.SetDefaultValues();
    settings.SetParameter("TavRegion", "us-east-1");
    settings.SetParameter("CaskEndpointOverride", "http://127.0.0.1:" + std::to_string(port));
    settings.SetParameter("UseMultipleCaskThreads", multipleThreads);
    std::shared_ptr<Tav::Auth::TAVCredentialsProvider> provider =
        std::make_shared<Tav::Auth::SimpleTAVCredentialsProvider>(Tav::Auth::TAVCredentials("AKIDBENCH", secretKey));
    CaskContext context;
    context.bucket = "results";
    context.key = key;
    context.blockSize = blockSize;

    FileRun run;
    uint64_t peak = 0;
    uint64_t before = 0;
    const bool peakReset = ResetPeak();
    ReadMemory(peak, before);
    const auto start = std::chrono::steady_clock::now();
    {
        CaskInputStream stream(context, settings, provider);
        std::istream reader(&stream);
        reader.exceptions(std::ios_base::badbit);
        std::vector<QuarryColumn> columns(4);
        std::vector<ColumnW> cells = Cells();
        std::string line;
        run.rows = ParseAndConvert(reader, columns, cells, line);
        run.bytes = stream.FileLength();
        uint64_t current = 0;
        ReadMemory(peak, current);
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peakGrowth = peakReset && peak > before ? peak - before : 0;
    return run;
}

int RunFileReads(uint64_t rows) {
    char pattern[] = "/tmp/quarry-cask-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    const std::string dir = pattern;
    const std::string root = dir + "/www";
    mkdir(root.c_str(), 0755);
    mkdir((root + "/results").c_str(), 0755);
    WriteRowsFile(root + "/results/rows.csv", rows);
    const int port = quarry_test::FreeLoopbackPort();
    std::ofstream(dir + "/nginx.conf") << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir
                                       << "/nginx.pid;\nerror_log " << dir
                                       << "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                                       << "  sendfile on;\n  server {\n    listen 127.0.0.1:" << port << ";\n    root "
                                       << root << ";\n  }\n}\n";
    std::vector<std::string> args = {"nginx", "-p", dir, "-c", dir + "/nginx.conf"};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "nginx", nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "nginx could not be started\n");
        return 1;
    }
    quarry_test::WaitForPort(port);

    Tav::SDKOptions options;
    Tav::InitAPI(options);
    struct Variant {
        const char *name;
        uint64_t blockSize;
        const char *multipleThreads;
    } variants[] = {
        {"10 MiB blocks, single requests", 10485760, "0"},
        {"100 MB blocks, single requests", 100000000, "0"},
        {"100 MB blocks, four-part loads", 100000000, "1"},
    };
    for (const Variant &v : variants) {
        const FileRun run = ReadResultFile(port, "rows.csv", v.blockSize, v.multipleThreads);
        std::printf(
            "CaskFile/%s: %llu rows, %.1f MB in %.2f s: %.1f MB/s, %.0f rows/s; peak resident growth %.1f MiB "
            "(%.2f blocks)\n",
            v.name,
            static_cast<unsigned long long>(run.rows),
            run.bytes / 1e6,
            run.seconds,
            run.bytes / 1e6 / run.seconds,
            run.rows / run.seconds,
            run.peakGrowth / 1048576.0,
            static_cast<double>(run.peakGrowth) / static_cast<double>(v.blockSize));
    }
    Tav::ShutdownAPI(options);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::remove((root + "/results/rows.csv").c_str());
    return 0;
}

// The result file from the loopback object store, with or without one throttled range.
int RunThrottledRead(uint64_t rows, bool throttled) {
    char pattern[] = "/tmp/quarry-cask-throttle-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    const std::string path = std::string(pattern) + "/rows.csv";
    WriteRowsFile(path, rows);
    int status = 0;
    {
        const char *secretKey = "bench-secret";
        quarry_test::CaskFake fake(
            QUARRY_FAKES_DIR "/cask_service.py",
            {"--access-key", "AKIDBENCH", "--secret-key", secretKey, "--object", "results/rows.csv=" + path});
        std::remove(path.c_str());
        if (throttled) {
            fake.Fail(R"({"bucket": "results", "key": "rows.csv", "operation": "GetObject", "status": 503,)"
                      R"( "code": "SlowDown", "message": "Please reduce your request rate.", "times": 1})");
        }
        Tav::SDKOptions options;
        Tav::InitAPI(options);
        const uint64_t defaultBlockSize = 67108864;
        const FileRun run = ReadResultFile(fake.Port(), "rows.csv", defaultBlockSize, "0", secretKey);
        Tav::ShutdownAPI(options);
        int gets = 0;
        int refused = 0;
        for (const auto &request : fake.Requests()) {
            if (request.operation != "GetObject")
                continue;
            ++gets;
            refused += request.status == 503 ? 1 : 0;
        }
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf(
            "CaskFake/%s: %llu rows, %.1f MB in %.2f s, %d ranged reads (%d answered 503); peak resident growth "
            "%.1f MiB, process peak resident set %.1f MiB\n",
            throttled ? "one throttled range" : "no failure",
            static_cast<unsigned long long>(run.rows),
            run.bytes / 1e6,
            run.seconds,
            gets,
            refused,
            run.peakGrowth / 1048576.0,
            usage.ru_maxrss / 1024.0);
        if (run.rows != rows || refused != (throttled ? 1 : 0))
            status = 1;
    }
    rmdir(pattern);
    return status;
}

} // namespace

int main(int argc, char **argv) {
    uint64_t rows = 10000000;
    bool rowsGiven = false;
    bool file = true;
    int throttledRange = -1;
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rows=", 7) == 0) {
            rows = std::strtoull(argv[i] + 7, nullptr, 10);
            rowsGiven = true;
        } else if (std::strncmp(argv[i], "--throttled-range=", 18) == 0) {
            throttledRange = std::atoi(argv[i] + 18) != 0 ? 1 : 0;
        } else if (std::strcmp(argv[i], "--no-file") == 0) {
            file = false;
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (throttledRange >= 0)
        return RunThrottledRead(rowsGiven ? rows : 1000000, throttledRange == 1);
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return file ? RunFileReads(rows) : 0;
}
