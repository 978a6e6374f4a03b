/*
 * Tests the base64, hex and UTF-8 codecs, both through the public calls and through the private
 * scalar and AVX2 base64 routines. Tables hold the input and the expected outcome, and the two
 * base64 paths are also compared with each other over many lengths. Checks that need AVX2 are
 * skipped on processors without it. Buffer tests pay attention to where output starts and whether
 * the NUL counts towards the length, since the codecs differ in both.
 */
#include <tav/common/cpuid.h>
#include <tav/common/encoding.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// The length comes from size(), so embedded NULs survive. Pass a string that outlives the cursor,
// not a temporary kept past its statement.
tav_byte_cursor Cur(const std::string &s) {
    return tav_byte_cursor_from_array(s.data(), s.size());
}

struct Rfc4648Vector {
    const char *plain;
    const char *base64;
    const char *hex;
};

const Rfc4648Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "66"},
    {"fo", "Zm8=", "666f"},
    {"foo", "Zm9v", "666f6f"},
    {"foob", "Zm9vYg==", "666f6f62"},
    {"fooba", "Zm9vYmE=", "666f6f6261"},
    {"foobar", "Zm9vYmFy", "666f6f626172"},
};

TEST(EncodingTest, Rfc4648Vectors) {
    for (const auto &v : kVectors) {
        std::string plain = v.plain;
        char storage[64];
        tav_byte_buf out = tav_byte_buf_from_empty_array(storage, sizeof(storage));
        tav_byte_cursor in = Cur(plain);
        ASSERT_EQ(0, tav_base64_encode(&in, &out));
        EXPECT_EQ(v.base64, std::string(storage, out.len));
        // Base64 encoding puts a NUL behind the text but leaves it out of len; the hex encoder
        // below counts it.
        EXPECT_EQ(0, storage[out.len]);

        tav_byte_cursor text = tav_byte_cursor_from_c_str(v.base64);
        // Encoding appends at len, so the buffer is emptied by hand before it is used again.
        out.len = 0;
        ASSERT_EQ(0, tav_base64_decode(&text, &out));
        EXPECT_EQ(plain, std::string(storage, out.len));

        out.len = 0;
        // The same cursor is encoded a second time, so the base64 call must have left it
        // unadvanced.
        ASSERT_EQ(0, tav_hex_encode(&in, &out));
        EXPECT_EQ(std::string(v.hex) + '\0', std::string(storage, out.len));
        tav_byte_cursor hex = tav_byte_cursor_from_c_str(v.hex);
        // len still covers the hex text here, yet the result must equal plain alone: hex decoding
        // starts at the front of the buffer and replaces len.
        ASSERT_EQ(0, tav_hex_decode(&hex, &out));
        EXPECT_EQ(plain, std::string(storage, out.len));
    }
}

TEST(EncodingTest, HexEdges) {
    const uint8_t bytes[] = {0x01, 0xAB};
    tav_byte_cursor in = tav_byte_cursor_from_array(bytes, 2);
    // Two bytes need four digits and the counted NUL, so five bytes fit exactly and four are too
    // few.
    char five[5];
    tav_byte_buf out = tav_byte_buf_from_empty_array(five, 5);
    ASSERT_EQ(0, tav_hex_encode(&in, &out));
    EXPECT_EQ(5u, out.len);
    EXPECT_STREQ("01ab", five);
    char four[4];
    tav_byte_buf small = tav_byte_buf_from_empty_array(four, 4);
    EXPECT_EQ(-1, tav_hex_encode(&in, &small));
    EXPECT_EQ(TAV_ERROR_SHORT_BUFFER, tav_last_error());

    struct Case {
        const char *text;
        int result;
        std::vector<uint8_t> bytes;
    } cases[] = {{"F0", 0, {240}}, {"f", 0, {15}}, {"abc", 0, {10, 188}}, {"zz", -1, {}}, {"0g", -1, {}}, {"", 0, {}}};
    // An odd number of digits is read as if a 0 stood in front: "abc" becomes 0x0a 0xbc, that is
    // 10 and 188, and "f" becomes 15.
    for (const Case &c : cases) {
        uint8_t storage[8];
        tav_byte_buf dec = tav_byte_buf_from_empty_array(storage, sizeof(storage));
        tav_byte_cursor text = tav_byte_cursor_from_c_str(c.text);
        EXPECT_EQ(c.result, tav_hex_decode(&text, &dec)) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(c.bytes, std::vector<uint8_t>(storage, storage + dec.len)) << c.text;
        } else {
            EXPECT_EQ(TAV_ERROR_INVALID_HEX_STR, tav_last_error());
            EXPECT_EQ(0u, dec.len);
        }
    }

    tav_byte_buf dynamic;
    // Capacity 1 is used up by the '>' that follows, so the append below has to grow the buffer.
    // It adds no NUL to the length.
    tav_byte_buf_init(&dynamic, tav_default_allocator(), 1);
    tav_byte_buf_append_byte_dynamic(&dynamic, '>');
    ASSERT_EQ(0, tav_hex_encode_append_dynamic(&in, &dynamic));
    EXPECT_EQ(">01ab", std::string(reinterpret_cast<char *>(dynamic.buffer), dynamic.len));
    tav_byte_buf_clean_up(&dynamic);

    size_t n = 0;
    // Rounding SIZE_MAX digits up to whole bytes would wrap, and so would doubling SIZE_MAX / 2 +
    // 1, which gives 0 in size_t.
    EXPECT_EQ(-1, tav_hex_compute_decoded_len(SIZE_MAX, &n));
    EXPECT_EQ(-1, tav_hex_compute_encoded_len(SIZE_MAX / 2 + 1, &n));
    EXPECT_EQ(TAV_ERROR_OVERFLOW_DETECTED, tav_last_error());
}

TEST(EncodingTest, Base64AppendsBehindExistingBytes) {
    char storage[9] = {};
    tav_byte_buf out = tav_byte_buf_from_empty_array(storage, sizeof(storage));
    tav_byte_buf_write(&out, reinterpret_cast<const uint8_t *>(">>"), 2);
    std::string abc = "abc";
    tav_byte_cursor in = Cur(abc);
    ASSERT_EQ(0, tav_base64_encode(&in, &out));
    EXPECT_EQ(6u, out.len);
    EXPECT_EQ(">>YWJj", std::string(storage, 6));
    EXPECT_EQ(0, storage[6]);

    out.len = 3; // the text and its NUL need 5 bytes; only 4 are free
    out.capacity = 7;
    EXPECT_EQ(-1, tav_base64_encode(&in, &out));
    EXPECT_EQ(TAV_ERROR_SHORT_BUFFER, tav_last_error());

    std::string zero(1, '\0'), zeros(2, '\0');
    // "AA==", "AAA=" and one NUL fill the nine bytes exactly, because the second call starts at
    // len and writes over the first NUL.
    char buf2[9];
    tav_byte_buf o2 = tav_byte_buf_from_empty_array(buf2, sizeof(buf2));
    in = Cur(zero);
    tav_base64_encode(&in, &o2);
    in = Cur(zeros);
    tav_base64_encode(&in, &o2);
    EXPECT_EQ("AA==AAA=", std::string(buf2, o2.len));

    size_t n;
    // By the rule (len + 2) / 3 * 4, adding 2 to SIZE_MAX - 1 wraps to 0, so an unchecked result
    // would be far too small.
    EXPECT_EQ(-1, tav_base64_compute_encoded_len(SIZE_MAX - 1, &n));
    EXPECT_EQ(TAV_ERROR_OVERFLOW_DETECTED, tav_last_error());
}

enum Verdict { kOk, kBad };

// One row serves both decoders but keeps a verdict for each, since they disagree on non-zero
// padding bits. The text is a std::string so that a row can contain a NUL.
struct DecodeCase {
    std::string text;
    Verdict scalar;
    Verdict vector;
    std::string expected;
};

TEST(EncodingTest, Base64DecodeBothPaths) {
    const DecodeCase cases[] = {
        {"YQ==", kOk, kOk, "a"},
        {"YR==", kOk, kBad, "a"}, // non-zero padding bits: tolerated by the scalar path only
        {"Y===", kBad, kBad, ""},
        {"YQ=a", kBad, kBad, ""},
        {std::string("YQ\0=", 4), kBad, kBad, ""},
        {"Y*Q=", kBad, kBad, ""},
        {"=QQQ", kBad, kBad, ""},
        {"Zm9v====", kBad, kBad, ""},
        {"Zm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFy", kOk, kOk, "foobarfoobarfoobarfoobarfoobar"},
        {"Zm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYg==", kOk, kOk, "foobarfoobarfoobarfoobarfoobarfoob"},
        {"Zm9vYmFyZm9vYmFyZm9vYmFyZm9vYm=yZm9vYmFyZm9vYg==", kBad, kBad, ""},
    };
    const bool has_avx2 = tav_cpu_has_feature(TAV_CPU_FEATURE_AVX2);
    // The rows of 40 and 48 characters are longer than one 32-byte AVX2 register. The last row has
    // its stray '=' at index 30, within the first 32 characters.
    for (const DecodeCase &c : cases) {
        tav_byte_cursor text = Cur(c.text);
        size_t decoded_len = 0;
        // The length calculation must succeed even for the rows that both decoders reject; finding
        // bad characters is left to them.
        ASSERT_EQ(0, tav_base64_compute_decoded_len(&text, &decoded_len));
        // The spare byte keeps the vector non-empty even for a decoded length of zero.
        std::vector<uint8_t> out(decoded_len + 1);
        bool ok = tav_common_private_base64_decode_scalar(text.ptr, text.len, out.data(), decoded_len);
        EXPECT_EQ(c.scalar == kOk, ok) << "scalar " << c.text;
        if (ok) {
            EXPECT_EQ(c.expected, std::string(out.begin(), out.begin() + decoded_len));
        }
        if (has_avx2) {
            ok = tav_common_private_base64_decode_avx2(text.ptr, text.len, out.data(), decoded_len);
            EXPECT_EQ(c.vector == kOk, ok) << "vector " << c.text;
            if (ok) {
                EXPECT_EQ(c.expected, std::string(out.begin(), out.begin() + decoded_len));
            }
        }
    }

    // Three characters are no whole group of four, so the public decoder must refuse the text.
    tav_byte_cursor bad_len = tav_byte_cursor_from_c_str("YQ=");
    uint8_t storage[8];
    tav_byte_buf out = tav_byte_buf_from_empty_array(storage, sizeof(storage));
    EXPECT_EQ(-1, tav_base64_decode(&bad_len, &out));
    EXPECT_EQ(TAV_ERROR_INVALID_BASE64_STR, tav_last_error());
    tav_byte_cursor invalid = tav_byte_cursor_from_c_str("Y===");
    EXPECT_EQ(-1, tav_base64_decode(&invalid, &out));
    EXPECT_EQ(TAV_ERROR_INVALID_BASE64_STR, tav_last_error());
    tav_byte_cursor long_text = tav_byte_cursor_from_c_str("Zm9vYmFy");
    // The eight characters decode to six bytes, one more than this capacity.
    tav_byte_buf tiny = tav_byte_buf_from_empty_array(storage, 5);
    EXPECT_EQ(-1, tav_base64_decode(&long_text, &tiny));
    EXPECT_EQ(TAV_ERROR_SHORT_BUFFER, tav_last_error());
}

TEST(EncodingTest, VectorPathMatchesScalarOnEveryLength) {
    if (!tav_cpu_has_feature(TAV_CPU_FEATURE_AVX2)) {
        GTEST_SKIP() << "no AVX2 on this processor";
    }
    // The fixed seed gives the same bytes on each run, so a failing length can be reproduced.
    std::mt19937 rng(7);
    for (size_t len = 0; len < 200; ++len) {
        std::vector<uint8_t> data(len);
        for (auto &b : data)
            b = static_cast<uint8_t>(rng());
        // Each started group of three bytes gives four characters: 1 byte gives 4, and 4 bytes
        // give 8.
        size_t text_len = (len + 2) / 3 * 4;
        // The comparison covers the whole vectors, so both encoders must also leave the same value
        // in the byte behind the text.
        std::vector<uint8_t> scalar(text_len + 1), vector(text_len + 1);
        tav_common_private_base64_encode_scalar(data.data(), len, scalar.data());
        tav_common_private_base64_encode_avx2(data.data(), len, vector.data());
        ASSERT_EQ(scalar, vector) << len;
        std::vector<uint8_t> back(len + 1);
        ASSERT_TRUE(tav_common_private_base64_decode_avx2(vector.data(), text_len, back.data(), len)) << len;
        ASSERT_TRUE(std::equal(data.begin(), data.end(), back.begin())) << len;
    }
}

TEST(EncodingTest, Avx2ChoiceOnlyTurnsThePathOff) {
    struct Case {
        const char *env;
        bool hardware;
        bool expected;
    } cases[] = {
        {nullptr, true, true},
        {nullptr, false, false},
        {"0", true, false},
        {"abc", true, false},
        {"1", true, true},
        {"1", false, false},
        {"7", false, false}};
    // The setting can veto the hardware answer but not replace it: "0" and the non-numeric "abc"
    // switch the path off, while "1" does not help where the hardware lacks it.
    for (const Case &c : cases) {
        EXPECT_EQ(c.expected, tav_common_private_avx2_choice(c.env, c.hardware)) << (c.env ? c.env : "unset");
    }
    // No hardware condition guards this line, so the feature must read as absent wherever the test
    // runs.
    EXPECT_FALSE(tav_cpu_has_feature(TAV_CPU_FEATURE_CRC32));
    if (tav_cpu_has_feature(TAV_CPU_FEATURE_AVX2)) {
        uint32_t abcd[4];
        // Register values are stored in the order EAX, EBX, ECX, EDX, so index 2 is ECX of leaf 1.
        tav_run_cpuid(1, 0, abcd);
        EXPECT_TRUE(abcd[2] & (1u << 28)); // AVX2 implies AVX
    }
}

struct Utf8Case {
    std::vector<uint8_t> bytes;
    int result;
    std::vector<uint32_t> codepoints;
};

// Decoder callback that appends to the vector passed as user data; returning 0 lets decoding go
// on.
int Collect(uint32_t cp, void *user) {
    static_cast<std::vector<uint32_t> *>(user)->push_back(cp);
    return 0;
}

TEST(EncodingTest, Utf8Validation) {
    const Utf8Case cases[] = {
        {{'a', 'b'}, 0, {'a', 'b'}},
        {{0xC3, 0xA9}, 0, {233}},
        {{0xE2, 0x82, 0xAC}, 0, {8364}},
        {{0xF0, 0x9F, 0x98, 0x80}, 0, {0x1F600}},
        {{0xF4, 0x8F, 0xBF, 0xBF}, 0, {0x10FFFF}},
        {{0xF4, 0x90, 0x80, 0x80}, -1, {}}, // beyond the last code point
        {{0xC0, 0x80}, -1, {}},             // overlong
        {{0xE0, 0x80, 0x80}, -1, {}},       // overlong
        {{0xED, 0xA0, 0x80}, -1, {}},       // surrogate
        {{0xE2, 0x82}, -1, {}},             // truncated
        {{0x80}, -1, {}},
        {{0xF8, 0x80, 0x80, 0x80, 0x80}, -1, {}},
        {{0xC3, 0x28}, -1, {}},
        {{}, 0, {}},
    };
    // As a worked row, E2 82 AC carries the bits 2, 2 and 0x2C: 2 * 4096 + 2 * 64 + 44 = 8364.
    for (const Utf8Case &c : cases) {
        std::vector<uint32_t> seen;
        tav_utf8_decoder_options options = {Collect, &seen};
        tav_byte_cursor text = tav_byte_cursor_from_array(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(c.result, tav_decode_utf8(text, &options));
        if (c.result == 0) {
            EXPECT_EQ(c.codepoints, seen);
        } else {
            EXPECT_EQ(TAV_ERROR_INVALID_UTF8, tav_last_error());
        }
        // Without options there is no callback, but the verdict must be the same.
        EXPECT_EQ(c.result, tav_decode_utf8(text, nullptr));
    }
}

// Stops decoding at 'b' by returning the non-zero result of tav_raise_error.
int StopAtB(uint32_t cp, void *) {
    return cp == 'b' ? tav_raise_error(TAV_ERROR_UNKNOWN) : 0;
}

TEST(EncodingTest, Utf8StreamingDecoder) {
    std::vector<uint32_t> seen;
    tav_utf8_decoder_options options = {Collect, &seen};
    tav_utf8_decoder *decoder = tav_utf8_decoder_new(tav_default_allocator(), &options);
    // The three bytes of one character are split after the first, so nothing may be reported until
    // the second call completes it.
    const uint8_t first[] = {0xE2};
    const uint8_t second[] = {0x82, 0xAC};
    ASSERT_EQ(0, tav_utf8_decoder_update(decoder, tav_byte_cursor_from_array(first, 1)));
    EXPECT_TRUE(seen.empty());
    ASSERT_EQ(0, tav_utf8_decoder_update(decoder, tav_byte_cursor_from_array(second, 2)));
    EXPECT_EQ(std::vector<uint32_t>{8364}, seen);
    ASSERT_EQ(0, tav_utf8_decoder_finalize(decoder));

    // The decoder is used again after finalize; this time the character stays incomplete, which
    // finalize must report.
    ASSERT_EQ(0, tav_utf8_decoder_update(decoder, tav_byte_cursor_from_array(first, 1)));
    EXPECT_EQ(-1, tav_utf8_decoder_finalize(decoder));
    EXPECT_EQ(TAV_ERROR_INVALID_UTF8, tav_last_error());
    EXPECT_EQ(0, tav_utf8_decoder_finalize(decoder)); // state was cleared

    ASSERT_EQ(0, tav_utf8_decoder_update(decoder, tav_byte_cursor_from_array(first, 1)));
    // Reset has to drop the pending lead byte, or the 'x' that follows would be rejected as a bad
    // continuation.
    tav_utf8_decoder_reset(decoder);
    const uint8_t plain[] = {'x'};
    ASSERT_EQ(0, tav_utf8_decoder_update(decoder, tav_byte_cursor_from_array(plain, 1)));
    EXPECT_EQ('x', seen.back());
    tav_utf8_decoder_destroy(decoder);
    tav_utf8_decoder_destroy(nullptr);

    tav_utf8_decoder_options stop = {StopAtB, nullptr};
    // "abc" is valid UTF-8, so the failure can only come from the callback, and its own error code
    // must survive.
    EXPECT_EQ(-1, tav_decode_utf8(tav_byte_cursor_from_c_str("abc"), &stop));
    EXPECT_EQ(TAV_ERROR_UNKNOWN, tav_last_error());
}

} // namespace
