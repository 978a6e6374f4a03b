// CRC32 and CRC32C throughput over 1 MiB buffers, beside zlib's crc32 in the same run.
// Read the bytes_per_second column; the ratios to BM_ZlibCrc32 are the figures of interest.
// bench-deps: checksums
#include <tav/checksums/crc.h>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

namespace {

const std::vector<uint8_t> &Buffer() {
    static const std::vector<uint8_t> buf = [] {
        std::vector<uint8_t> v(1 << 20);
        uint32_t x = 12345;
        for (auto &b : v) {
            x = x * 1103515245u + 12345u;
            b = static_cast<uint8_t>(x >> 16);
        }
        return v;
    }();
    return buf;
}

template <uint32_t (*Fn)(const uint8_t *, int, uint32_t)>
void BM_Tav(benchmark::State &state) {
    const auto &buf = Buffer();
    uint32_t c = 0;
    for (auto _ : state) {
        c = Fn(buf.data(), static_cast<int>(buf.size()), c);
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}

void BM_ZlibCrc32(benchmark::State &state) {
    const auto &buf = Buffer();
    uLong c = 0;
    for (auto _ : state) {
        c = crc32(c, buf.data(), static_cast<uInt>(buf.size()));
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}

BENCHMARK(BM_ZlibCrc32);
BENCHMARK(BM_Tav<tav_checksums_crc32>)->Name("BM_Crc32");
BENCHMARK(BM_Tav<tav_checksums_crc32_sw>)->Name("BM_Crc32Portable");
BENCHMARK(BM_Tav<tav_checksums_crc32c>)->Name("BM_Crc32c");
BENCHMARK(BM_Tav<tav_checksums_crc32c_sw>)->Name("BM_Crc32cPortable");

}  // namespace

BENCHMARK_MAIN();
