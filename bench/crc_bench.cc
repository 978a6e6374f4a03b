// CRC32 and CRC32C throughput over 1 MiB buffers, beside zlib's crc32 in the same run.
// Read the bytes_per_second column; the ratios to BM_ZlibCrc32 are the figures of interest.
// The */size runs show shorter inputs (the portable routines fold inputs of several kilobytes and more,
// and take shorter ones through the tables alone).
// bench-deps: checksums
#include <tav/checksums/crc.h>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstddef>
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

template <typename Fn> void Run(benchmark::State &state, size_t n, Fn fn) {
    const auto &buf = Buffer();
    uint32_t c = 0;
    for (auto _ : state) {
        c = fn(buf.data(), n, c);
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

uint32_t Zlib(const uint8_t *p, size_t n, uint32_t c) {
    return static_cast<uint32_t>(crc32(c, p, static_cast<uInt>(n)));
}

template <uint32_t (*Fn)(const uint8_t *, int, uint32_t)> uint32_t Tav(const uint8_t *p, size_t n, uint32_t c) {
    return Fn(p, static_cast<int>(n), c);
}

// Whole buffer (1 MiB).
template <uint32_t (*Fn)(const uint8_t *, size_t, uint32_t)> void BM_Whole(benchmark::State &state) {
    Run(state, Buffer().size(), Fn);
}

// The first range(0) bytes of the buffer.
template <uint32_t (*Fn)(const uint8_t *, size_t, uint32_t)> void BM_Sized(benchmark::State &state) {
    Run(state, static_cast<size_t>(state.range(0)), Fn);
}

void Sizes(benchmark::internal::Benchmark *b) {
    for (int64_t n : {256, 1024, 4096, 8192, 16384, 65536}) {
        b->Arg(n);
    }
}

BENCHMARK(BM_Whole<Zlib>)->Name("BM_ZlibCrc32");
BENCHMARK(BM_Whole<Tav<tav_checksums_crc32>>)->Name("BM_Crc32");
BENCHMARK(BM_Whole<Tav<tav_checksums_crc32_sw>>)->Name("BM_Crc32Portable");
BENCHMARK(BM_Whole<Tav<tav_checksums_crc32c>>)->Name("BM_Crc32c");
BENCHMARK(BM_Whole<Tav<tav_checksums_crc32c_sw>>)->Name("BM_Crc32cPortable");
BENCHMARK(BM_Sized<Zlib>)->Name("BM_ZlibCrc32/size")->Apply(Sizes);
BENCHMARK(BM_Sized<Tav<tav_checksums_crc32_sw>>)->Name("BM_Crc32Portable/size")->Apply(Sizes);
BENCHMARK(BM_Sized<Tav<tav_checksums_crc32c_sw>>)->Name("BM_Crc32cPortable/size")->Apply(Sizes);

} // namespace

BENCHMARK_MAIN();
