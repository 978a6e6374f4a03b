// bench-deps: tav-c-common
// Base64 encode/decode throughput: the runtime coder (vector path where the processor has it, and
// its scalar path) beside a plain table-driven baseline.
#include <tav/common/cpuid.h>
#include <tav/common/encoding.h>

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

// Times three base64 coders over one shared mebibyte of pseudo-random bytes: the library's public
// calls, its scalar routines called directly, and the baseline. Input() builds the bytes once, and
// Encoded() turns them into text with BaselineEncode, so the three decoders read the same text.
// The benchmarks fetch this data and size their output before the loop, which keeps that work out
// of the timing. The size leaves one byte over after division by three, so the text ends in two
// padding characters.
constexpr size_t kInputSize = 1 << 20;

const std::vector<uint8_t> &Input() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(kInputSize);
        // The fixed seed gives the same bytes in each run, so figures from separate runs compare.
        std::mt19937 rng(1);
        for (auto &b : d)
            b = static_cast<uint8_t>(rng());
        return d;
    }();
    return data;
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Plain table-driven coder: one alphabet lookup per output character, one reverse-table lookup per
// input character.
void BaselineEncode(const uint8_t *in, size_t len, char *out) {
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        // Three bytes fill 24 bits, so the top six need no mask after the shift. "Man" gives
        // 0x4D616E, whose top six bits are 19, the letter T.
        uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    // With kInputSize this branch runs once per call: 1048576 is 3 * 349525 + 1.
    if (len - i == 1) {
        uint32_t v = uint32_t(in[i]) << 16;
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = '=';
        *out++ = '=';
    } else if (len - i == 2) {
        uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8;
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = '=';
    }
}

bool BaselineDecode(const char *in, size_t len, uint8_t *out) {
    static const std::vector<int> table = [] {
        // Characters outside the alphabet keep -1, including '=', which is therefore refused in
        // the first two places of a group.
        std::vector<int> t(256, -1);
        for (int i = 0; i < 64; ++i)
            t[static_cast<uint8_t>(kAlphabet[i])] = i;
        return t;
    }();
    for (size_t i = 0; i + 4 <= len; i += 4) {
        int a = table[uint8_t(in[i])], b = table[uint8_t(in[i + 1])];
        int c = in[i + 2] == '=' ? 0 : table[uint8_t(in[i + 2])];
        int d = in[i + 3] == '=' ? 0 : table[uint8_t(in[i + 3])];
        // The OR is negative as soon as one operand is -1, so a single branch checks four
        // characters.
        if ((a | b | c | d) < 0)
            return false;
        uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
        *out++ = uint8_t(v >> 16);
        // Padding decides how many bytes a group yields. "QQ==" gives a = b = 16 and v = 0x410000,
        // so only the byte 0x41 is written.
        if (in[i + 2] != '=')
            *out++ = uint8_t(v >> 8);
        if (in[i + 3] != '=')
            *out++ = uint8_t(v);
    }
    return true;
}

const std::vector<char> &Encoded() {
    static const std::vector<char> text = [] {
        // Room for (1048576 + 2) / 3 * 4 = 1398104 characters and one more; pop_back() drops the
        // extra, so size() is the exact text length the decoders are given.
        std::vector<char> t((kInputSize + 2) / 3 * 4 + 1);
        BaselineEncode(Input().data(), kInputSize, t.data());
        t.pop_back();
        return t;
    }();
    return text;
}

void BM_Base64Encode_Runtime(benchmark::State &state) {
    const auto &in = Input();
    std::vector<uint8_t> out((kInputSize + 2) / 3 * 4 + 1);
    for (auto _ : state) {
        // Cursor and buffer are set up anew for each pass, so their small cost is part of the
        // figure.
        tav_byte_cursor cursor = tav_byte_cursor_from_array(in.data(), in.size());
        tav_byte_buf buf = tav_byte_buf_from_empty_array(out.data(), out.size());
        benchmark::DoNotOptimize(tav_base64_encode(&cursor, &buf));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInputSize));
    state.SetLabel(tav_common_private_has_avx2() ? "avx2" : "scalar");
}

void BM_Base64Encode_RuntimeScalar(benchmark::State &state) {
    const auto &in = Input();
    std::vector<uint8_t> out((kInputSize + 2) / 3 * 4);
    for (auto _ : state) {
        tav_common_private_base64_encode_scalar(in.data(), in.size(), out.data());
        // The output is never read, so this makes the compiler treat its bytes as used and keep
        // the stores.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInputSize));
}

void BM_Base64Encode_Baseline(benchmark::State &state) {
    const auto &in = Input();
    std::vector<char> out((kInputSize + 2) / 3 * 4);
    for (auto _ : state) {
        BaselineEncode(in.data(), in.size(), out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInputSize));
}

void BM_Base64Decode_Runtime(benchmark::State &state) {
    const auto &text = Encoded();
    std::vector<uint8_t> out(kInputSize);
    for (auto _ : state) {
        tav_byte_cursor cursor = tav_byte_cursor_from_array(text.data(), text.size());
        tav_byte_buf buf = tav_byte_buf_from_empty_array(out.data(), out.size());
        benchmark::DoNotOptimize(tav_base64_decode(&cursor, &buf));
    }
    // Counts the decoded bytes, not the longer text, so decode rates compare directly with encode
    // rates.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInputSize));
    state.SetLabel(tav_common_private_has_avx2() ? "avx2" : "scalar");
}

void BM_Base64Decode_RuntimeScalar(benchmark::State &state) {
    const auto &text = Encoded();
    std::vector<uint8_t> out(kInputSize);
    for (auto _ : state) {
        benchmark::DoNotOptimize(tav_common_private_base64_decode_scalar(
            reinterpret_cast<const uint8_t *>(text.data()), text.size(), out.data(), kInputSize));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInputSize));
}

void BM_Base64Decode_Baseline(benchmark::State &state) {
    const auto &text = Encoded();
    std::vector<uint8_t> out(kInputSize);
    for (auto _ : state) {
        benchmark::DoNotOptimize(BaselineDecode(text.data(), text.size(), out.data()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInputSize));
}

BENCHMARK(BM_Base64Encode_Runtime);
BENCHMARK(BM_Base64Encode_RuntimeScalar);
BENCHMARK(BM_Base64Encode_Baseline);
BENCHMARK(BM_Base64Decode_Runtime);
BENCHMARK(BM_Base64Decode_RuntimeScalar);
BENCHMARK(BM_Base64Decode_Baseline);

} // namespace

BENCHMARK_MAIN();
