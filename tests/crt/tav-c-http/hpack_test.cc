// HPACK: integers, the Huffman code, the published request and response examples (with and without
// Huffman, with eviction), the dynamic table and its size updates, the decoder's refusals, and
// header-block sequences exchanged with an independent implementation (python3-hpack).
#include "h2_test_support.h"

#include <gtest/gtest.h>

#include "support/hex.h"

#include <sstream>

using h2test::Bytes;
using h2test::Cursor;
using h2test::Field;
using h2test::Fields;
using h2test::Str;
using quarry_test::Hex;
using quarry_test::Unhex;

namespace {

constexpr auto USE_CACHE = TAV_HTTP_HEADER_COMPRESSION_USE_CACHE;
constexpr auto NO_CACHE = TAV_HTTP_HEADER_COMPRESSION_NO_CACHE;
constexpr auto NO_FORWARD_CACHE = TAV_HTTP_HEADER_COMPRESSION_NO_FORWARD_CACHE;

// Keeps one HPACK encoder for its lifetime. The dynamic table, the Huffman mode and announced
// table sizes carry over from one Encode call to the next, so a test that needs an empty table
// makes a new object.
class Encoder {
  public:
    Encoder() { EXPECT_EQ(0, tav_hpack_encoder_init(&encoder_, tav_default_allocator(), this)); }
    ~Encoder() { tav_hpack_encoder_clean_up(&encoder_); }
    tav_hpack_encoder *get() { return &encoder_; }

    // The block's bytes; -1 in *result on failure (the bytes written until then are returned).
    std::vector<uint8_t> Encode(const Fields &fields, int *result = nullptr) {
        tav_http_headers *headers = h2test::NewHeaders(fields);
        tav_byte_buf out;
        // Starts at four bytes, so a longer block can only be written if the encoder grows the
        // buffer.
        tav_byte_buf_init(&out, tav_default_allocator(), 4);
        int rc = tav_hpack_encode_header_block(&encoder_, headers, &out);
        // A caller that passes `result` expects a failure and checks the code itself; for the
        // others a failure here fails the test.
        if (result) {
            *result = rc;
        } else {
            EXPECT_EQ(0, rc) << tav_error_name(tav_last_error());
        }
        // Copied before the buffer is freed, and also after a failure, so a test can see what was
        // written before the error.
        std::vector<uint8_t> bytes(out.buffer, out.buffer + out.len);
        tav_byte_buf_clean_up(&out);
        tav_http_headers_release(headers);
        return bytes;
    }

  private:
    tav_hpack_encoder encoder_;
};

// A decoded block: its fields, the size updates met, and the error raised (0 when none).
struct Decoded {
    Fields fields;
    std::vector<size_t> resizes;
    int error = 0;
};

// Counterpart of Encoder: the dynamic table lives as long as the object, so blocks have to be
// decoded in the order in which they were encoded.
class Decoder {
  public:
    Decoder() { EXPECT_EQ(0, tav_hpack_decoder_init(&decoder_, tav_default_allocator(), this)); }
    ~Decoder() { tav_hpack_decoder_clean_up(&decoder_); }
    tav_hpack_decoder *get() { return &decoder_; }

    // Decodes one block, fed in pieces of `piece` bytes (0: whole).
    Decoded Decode(const std::vector<uint8_t> &block, size_t piece = 0) {
        Decoded out;
        // Size updates are accepted only ahead of a block's first field, so the decoder has to be
        // told where each block begins.
        tav_hpack_decoder_begin_header_block(&decoder_);
        size_t offset = 0;
        bool partial = false;
        while (offset < block.size()) {
            size_t n = piece == 0 ? block.size() - offset : std::min(piece, block.size() - offset);
            tav_byte_cursor cursor = tav_byte_cursor_from_array(block.data() + offset, n);
            // One decode call yields at most one entry and advances the cursor past it, so a piece
            // that holds several entries takes several calls.
            while (cursor.len > 0) {
                tav_hpack_decode_result result;
                if (tav_hpack_decode(&decoder_, &cursor, &result)) {
                    // Stops at the first error and keeps the fields decoded until then. The
                    // decoder is left in its failed state, so tests of refusals use a new one for
                    // each case.
                    out.error = tav_last_error();
                    return out;
                }
                // Set when the input ran out inside an entry. Between pieces that is normal; after
                // the last piece it means that the block was cut short.
                partial = result.type == TAV_HPACK_DECODE_T_ONGOING;
                if (result.type == TAV_HPACK_DECODE_T_HEADER_FIELD) {
                    const tav_http_header &h = result.data.header_field;
                    // Str copies the name and value, because the decoded cursors may point into
                    // the decoder's scratch buffer, which the next call reuses.
                    out.fields.push_back({Str(h.name), Str(h.value), h.compression});
                } else if (result.type == TAV_HPACK_DECODE_T_DYNAMIC_TABLE_RESIZE) {
                    out.resizes.push_back(result.data.dynamic_table_resize);
                }
            }
            offset += n;
        }
        EXPECT_FALSE(partial) << "block ends inside an entry";
        return out;
    }

  private:
    tav_hpack_decoder decoder_;
};

// Writes `value` into the low `prefix` bits of the first byte, below the bits of `pattern`, and
// into continuation bytes when it does not fit. The buffer starts at one byte, so longer results
// make it grow.
std::vector<uint8_t> EncodeInteger(uint64_t value, uint8_t pattern, uint8_t prefix) {
    tav_byte_buf out;
    tav_byte_buf_init(&out, tav_default_allocator(), 1);
    EXPECT_EQ(0, tav_hpack_encode_integer(value, pattern, prefix, &out));
    std::vector<uint8_t> bytes(out.buffer, out.buffer + out.len);
    tav_byte_buf_clean_up(&out);
    return bytes;
}

// ---- integers ----

struct IntegerCase {
    uint64_t value;
    // Bits of the first byte above the prefix; they have to come through the encoding unchanged.
    uint8_t pattern;
    // Number of low bits in the first byte that hold the value, 4 to 8 in these cases.
    uint8_t prefix;
    const char *hex;
};

// A value below 2^prefix - 1 fits the first byte; otherwise the prefix is all ones and the rest
// follows in groups of seven bits, lowest first. For 1337 with 5 bits: 1f, then 1337 - 31 = 1306 =
// 10 * 128 + 26, so 9a (26 with the continuation bit) and 0a. Exactly 31 still needs a second
// byte, 00, because a full prefix announces one.
TEST(HpackInteger, EncodesAndDecodesTheEdgesOfEachPrefix) {
    const IntegerCase cases[] = {
        {10, 0x00, 5, "0a"},
        {30, 0x00, 5, "1e"},
        {31, 0x00, 5, "1f00"},
        {1337, 0x00, 5, "1f9a0a"},
        {42, 0x00, 8, "2a"},
        {254, 0x00, 8, "fe"},
        {255, 0x00, 8, "ff00"},
        {126, 0x80, 7, "fe"},
        {127, 0x80, 7, "ff00"},
        {128, 0x80, 7, "ff01"},
        {14, 0x10, 4, "1e"},
        {15, 0x10, 4, "1f00"},
        {0, 0x40, 6, "40"},
        {62, 0x40, 6, "7e"},
        {63, 0x40, 6, "7f00"},
        {4096, 0x20, 5, "3fe11f"},
        {0x80000000000000FEULL, 0x00, 8, "ffffffffffffffffff7f"}, // nine continuation bytes, the most
    };
    for (const IntegerCase &c : cases) {
        SCOPED_TRACE(c.hex);
        std::vector<uint8_t> bytes = EncodeInteger(c.value, c.pattern, c.prefix);
        EXPECT_EQ(c.hex, Hex(bytes));

        // Whole, then one byte per call.
        for (size_t piece : {bytes.size(), size_t{1}}) {
            // The decoder keeps the progress of an unfinished integer between calls, so each pass
            // starts with a new one.
            Decoder decoder;
            uint64_t value = 0;
            bool complete = false;
            for (size_t offset = 0; offset < bytes.size(); offset += piece) {
                // Checked before each further byte: the integer must not be reported complete
                // while input is left.
                EXPECT_FALSE(complete);
                // `piece` is the full length or 1, so it divides the input evenly and no shorter
                // last piece can occur.
                tav_byte_cursor cursor = tav_byte_cursor_from_array(bytes.data() + offset, piece);
                ASSERT_EQ(0, tav_hpack_decode_integer(decoder.get(), &cursor, c.prefix, &value, &complete));
                EXPECT_EQ(0u, cursor.len);
            }
            EXPECT_TRUE(complete);
            EXPECT_EQ(c.value, value);
        }
    }
}

// Nine continuation bytes carry 9 * 7 = 63 bits, and their largest value plus a prefix of 255
// still fits 64 bits. A tenth byte could push bits out at the top, so the decoder has to report an
// overflow instead of wrapping around.
TEST(HpackInteger, RefusesMoreThanNineContinuationBytes) {
    const std::pair<uint8_t, const char *> cases[] = {
        {5, "1fffffffffffffffffffff01"}, // ten continuation bytes of ones
        {8, "ff80808080808080808001"},   // ten, although the value is small
    };
    for (const auto &[prefix, hex] : cases) {
        SCOPED_TRACE(hex);
        Decoder decoder;
        std::vector<uint8_t> bytes = Unhex(hex);
        tav_byte_cursor cursor = tav_byte_cursor_from_array(bytes.data(), bytes.size());
        uint64_t value = 0;
        bool complete = false;
        EXPECT_EQ(-1, tav_hpack_decode_integer(decoder.get(), &cursor, prefix, &value, &complete));
        EXPECT_EQ(TAV_ERROR_OVERFLOW_DETECTED, tav_last_error());
    }
}

// ---- Huffman code ----

TEST(HpackHuffman, EveryByteValueRoundTrips) {
    Encoder encoder;
    // Needed because the default mode writes a string raw when Huffman does not shorten it, which
    // would leave the long codes of rare bytes untested.
    tav_hpack_encoder_set_huffman_mode(encoder.get(), TAV_HPACK_HUFFMAN_ALWAYS);
    std::string all;
    for (int b = 0; b < 256; ++b) {
        all += static_cast<char>(b);
    }
    // The 256-byte strings also test a long length field: codes have at least five bits, so the
    // result is at least 160 bytes, more than the seven-bit length prefix can hold alone. The
    // reversed copy puts the codes at other bit offsets.
    std::vector<std::string> strings = {all, std::string(all.rbegin(), all.rend())};
    for (int b = 0; b < 256; ++b) {
        strings.push_back(std::string(1, static_cast<char>(b)));
        // Repeating a code whose length is not a multiple of eight makes its copies start at
        // different bits of a byte.
        strings.push_back(std::string(3, static_cast<char>(b)));
    }
    for (const std::string &text : strings) {
        tav_byte_buf out;
        tav_byte_buf_init(&out, tav_default_allocator(), 0);
        ASSERT_EQ(0, tav_hpack_encode_string(encoder.get(), Cursor(text), &out));
        ASSERT_EQ(0x80, out.buffer[0] & 0x80) << "H bit";
        std::vector<uint8_t> bytes(out.buffer, out.buffer + out.len);
        tav_byte_buf_clean_up(&out);

        for (size_t piece : {bytes.size(), size_t{1}}) {
            Decoder decoder;
            tav_byte_buf decoded;
            // One byte of room, so the decoder has to grow the output while it is in the middle of
            // a string.
            tav_byte_buf_init(&decoded, tav_default_allocator(), 1);
            bool complete = false;
            for (size_t offset = 0; offset < bytes.size(); offset += piece) {
                tav_byte_cursor cursor = tav_byte_cursor_from_array(bytes.data() + offset, piece);
                ASSERT_EQ(0, tav_hpack_decode_string(decoder.get(), &cursor, &decoded, &complete));
            }
            EXPECT_TRUE(complete);
            EXPECT_EQ(Hex(text.data(), text.size()), Hex(decoded.buffer, decoded.len));
            tav_byte_buf_clean_up(&decoded);
        }
    }
}

// The digits 3 and 7 have six-bit codes, 0 and 2 five-bit ones. "307" needs 6 + 5 + 6 = 17 bits,
// so three bytes, no gain over raw, and is written as 03 333037. "302" needs 16 bits and becomes
// 82 6402, where 82 is the Huffman bit plus a length of 2.
TEST(HpackHuffman, SmallestModeWritesRawOnATie) {
    Encoder encoder;
    tav_byte_buf out;
    tav_byte_buf_init(&out, tav_default_allocator(), 0);
    // "307" takes three bytes either way; "302" two with Huffman.
    ASSERT_EQ(0, tav_hpack_encode_string(encoder.get(), Cursor("307"), &out));
    ASSERT_EQ(0, tav_hpack_encode_string(encoder.get(), Cursor("302"), &out));
    EXPECT_EQ(
        "03333037"
        "826402",
        Hex(out.buffer, out.len));
    // The cast makes a mode value that the encoder does not know; it has to be refused when a
    // string is encoded.
    tav_hpack_encoder_set_huffman_mode(encoder.get(), static_cast<tav_hpack_huffman_mode>(3));
    EXPECT_EQ(-1, tav_hpack_encode_string(encoder.get(), Cursor("x"), &out));
    EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, tav_last_error());
    // The two strings before took 4 + 3 = 7 bytes, so the failed one must not leave even its
    // length byte.
    EXPECT_EQ(7u, out.len) << "a failed string leaves nothing";
    tav_byte_buf_clean_up(&out);
}

// String literals whose Huffman form is broken: end-of-string, over-long or non-one padding.
TEST(HpackHuffman, RefusesEndOfStringAndBadPadding) {
    // The first byte of each literal is the Huffman bit plus the length, so 81 announces one coded
    // byte. Padding may only fill up the last byte: at most seven bits, all ones. The code for
    // end-of-string is thirty ones and must not appear in a string at all.
    struct Case {
        const char *hex;
        int error;
    } cases[] = {
        {"811f", 0},                                            // "a" (00011) + three one bits: valid
        {"821fff", TAV_ERROR_INVALID_ARGUMENT},                 // "a" + eleven one bits
        {"8118", TAV_ERROR_INVALID_ARGUMENT},                   // "a" + 000
        {"811d", TAV_ERROR_INVALID_ARGUMENT},                   // "a" + 101
        {"83ffffff", TAV_ERROR_INVALID_ARGUMENT},               // 24 one bits of padding
        {"84ffffffff", TAV_ERROR_COMPRESSION_UNKNOWN_SYMBOL},   // end-of-string (30 ones) + 11
        {"85fffffffc1f", TAV_ERROR_COMPRESSION_UNKNOWN_SYMBOL}, // end-of-string in the middle
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hex);
        std::vector<uint8_t> bytes = Unhex(c.hex);
        for (size_t piece : {bytes.size(), size_t{1}}) {
            Decoder decoder;
            tav_byte_buf out;
            tav_byte_buf_init(&out, tav_default_allocator(), 1);
            bool complete = false;
            int rc = 0;
            // Ends at the first failure, because fed byte by byte a broken literal may be refused
            // before its last byte, and a failed decoder gets no more input.
            for (size_t offset = 0; offset < bytes.size() && rc == 0; offset += piece) {
                tav_byte_cursor cursor = tav_byte_cursor_from_array(bytes.data() + offset, piece);
                rc = tav_hpack_decode_string(decoder.get(), &cursor, &out, &complete);
            }
            if (c.error == 0) {
                EXPECT_EQ(0, rc);
                EXPECT_TRUE(complete);
                EXPECT_EQ("a", std::string(reinterpret_cast<char *>(out.buffer), out.len));
            } else {
                EXPECT_EQ(-1, rc);
                EXPECT_EQ(c.error, tav_last_error());
            }
            tav_byte_buf_clean_up(&out);
        }
    }
}

// ---- the published examples ----

struct ExampleBlock {
    Fields fields;
    const char *hex;
    size_t table_size; // dynamic table size afterwards
    size_t table_count;
};

// The blocks of a sequence share one dynamic table, so their order matters: byte be in the second
// request is index 62, the entry that the first request added.
struct ExampleSequence {
    const char *name;
    tav_hpack_huffman_mode mode;
    // Set directly on both tables, without an announcement on the wire, so the expected bytes
    // contain no size update.
    size_t max_table_size;
    std::vector<ExampleBlock> blocks;
};

// An entry counts its name, its value and 32 bytes. Three of these fields are found whole in the
// static table and add nothing; :authority adds 10 + 15 + 32 = 57, the table size expected after
// this block.
const Fields kRequest1 = {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
// Adds cache-control: no-cache, 13 + 8 + 32 = 53 bytes, which takes the table from 57 to 110.
const Fields kRequest2 = {
    {":method", "GET"},
    {":scheme", "http"},
    {":path", "/"},
    {":authority", "www.example.com"},
    {"cache-control", "no-cache"}};
// Adds custom-key: custom-value, 10 + 12 + 32 = 54 bytes, for a total of 164. Its :scheme and
// :path are other static entries, 87 and 85 on the wire.
const Fields kRequest3 = {
    {":method", "GET"},
    {":scheme", "https"},
    {":path", "/index.html"},
    {":authority", "www.example.com"},
    {"custom-key", "custom-value"}};
// All four fields are stored: 42 + 52 + 65 + 63 = 222 bytes, close to the limit of 256, so the
// next block has to evict.
const Fields kResponse1 = {
    {":status", "302"},
    {"cache-control", "private"},
    {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
    {"location", "https://www.example.com"}};
// The new :status entry takes 42 bytes and 222 + 42 = 264 exceeds 256, so the oldest entry,
// :status 302, goes and the size is 222 again. The other three fields have then moved up by one,
// to indexes 65, 64 and 63 (c1 c0 bf).
const Fields kResponse2 = {
    {":status", "307"},
    {"cache-control", "private"},
    {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
    {"location", "https://www.example.com"}};
// Evicts several times within one block. The new date pushes out cache-control (222 + 65 - 52 =
// 235), content-encoding the old date (235 + 52 - 65 = 222), and set-cookie with its 98 bytes both
// location and :status 307 (222 + 98 - 63 - 42 = 215). A field sent as an index before an eviction
// is still decoded correctly, because both sides evict at the same point.
const Fields kResponse3 = {
    {":status", "200"},
    {"cache-control", "private"},
    {"date", "Mon, 21 Oct 2013 20:13:22 GMT"},
    {"location", "https://www.example.com"},
    {"content-encoding", "gzip"},
    {"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"}};

// Raw and Huffman sequences use the same fields and expect the same table sizes, because entries
// are counted by their decoded length.
const ExampleSequence kExamples[] = {
    {"RequestsRaw",
     TAV_HPACK_HUFFMAN_NEVER,
     4096,
     {
         {kRequest1, "828684410f7777772e6578616d706c652e636f6d", 57, 1},
         {kRequest2, "828684be58086e6f2d6361636865", 110, 2},
         {kRequest3, "828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565", 164, 3},
     }},
    {"RequestsHuffman",
     TAV_HPACK_HUFFMAN_ALWAYS,
     4096,
     {
         {kRequest1, "828684418cf1e3c2e5f23a6ba0ab90f4ff", 57, 1},
         {kRequest2, "828684be5886a8eb10649cbf", 110, 2},
         {kRequest3, "828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf", 164, 3},
     }},
    {"ResponsesRawWithEviction",
     TAV_HPACK_HUFFMAN_NEVER,
     256,
     {
         {kResponse1,
          "4803333032580770726976617465611d4d6f6e2c203231204f637420323031332032303a31333a323120474d54"
          "6e1768747470733a2f2f7777772e6578616d706c652e636f6d",
          222,
          4},
         {kResponse2, "4803333037c1c0bf", 222, 4},
         {kResponse3,
          "88c1611d4d6f6e2c203231204f637420323031332032303a31333a323220474d54c05a04677a69707738666f6f3d"
          "4153444a4b48514b425a584f5157454f50495541585157454f49553b206d61782d6167653d333630303b207665"
          "7273696f6e3d31",
          215,
          3},
     }},
    {"ResponsesHuffmanWithEviction",
     TAV_HPACK_HUFFMAN_ALWAYS,
     256,
     {
         {kResponse1,
          "488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e919d29ad171863c78f0b"
          "97c8e9ae82ae43d3",
          222,
          4},
         {kResponse2, "4883640effc1c0bf", 222, 4},
         {kResponse3,
          "88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab77ad94e7821dd7f2e6c7b335dfdf"
          "cd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007",
          215,
          3},
     }},
};

class HpackExamples : public ::testing::TestWithParam<ExampleSequence> {};

TEST_P(HpackExamples, EncodeToThePublishedBytesAndDecodeWholeAndByteByByte) {
    const ExampleSequence &sequence = GetParam();
    Encoder encoder;
    tav_hpack_encoder_set_huffman_mode(encoder.get(), sequence.mode);
    ASSERT_EQ(0, tav_hpack_resize_dynamic_table(&encoder.get()->context, sequence.max_table_size));
    Decoder whole;
    Decoder split;
    // Both decoders need the encoder's limit; with another one they would evict at other times and
    // later indexes would point to different entries.
    for (auto *decoder : {&whole, &split}) {
        ASSERT_EQ(0, tav_hpack_resize_dynamic_table(&decoder->get()->context, sequence.max_table_size));
    }

    for (const ExampleBlock &block : sequence.blocks) {
        SCOPED_TRACE(block.hex);
        EXPECT_EQ(block.hex, Hex(encoder.Encode(block.fields)));
        EXPECT_EQ(block.table_size, encoder.get()->context.size);
        EXPECT_EQ(block.table_count, tav_hpack_get_dynamic_table_num_elements(&encoder.get()->context));

        // The decoders read the expected bytes, not the encoder's output, so an encoder error does
        // not spread to the decoding checks.
        std::vector<uint8_t> bytes = Unhex(block.hex);
        Decoded a = whole.Decode(bytes);
        Decoded b = split.Decode(bytes, 1);
        ASSERT_EQ(0, a.error);
        ASSERT_EQ(0, b.error);
        EXPECT_EQ(block.fields, a.fields);
        EXPECT_EQ(block.fields, b.fields);
        EXPECT_EQ(block.table_size, whole.get()->context.size);
        // The size has to be the same after byte-by-byte input, so an entry that arrives in pieces
        // is stored once and in full.
        EXPECT_EQ(block.table_size, split.get()->context.size);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Published,
    HpackExamples,
    ::testing::ValuesIn(kExamples),
    [](const ::testing::TestParamInfo<ExampleSequence> &info) { return std::string(info.param.name); });

// ---- the encoder's choice of representation ----

TEST(HpackEncoder, ChoosesTheRepresentationByMatchAndHint) {
    // The first byte joins the representation's pattern and an index: 82 is 80 + 2 (indexed), 44
    // is 40 + 4 (literal to be stored), 12 is 10 + 2 (never indexed), 02 is a literal without
    // indexing. An index of 0 in a literal means that the name is spelled out. The hints NO_CACHE
    // and NO_FORWARD_CACHE rule out the indexed form even where name and value both match, because
    // an index could not carry the hint.
    struct Case {
        Field field;
        const char *hex_prefix;
        size_t dynamic_entries;
    } cases[] = {
        {{":method", "GET"}, "82", 0},
        {{":authority", ""}, "4100", 1},                 // empty value: name match, indexed literal
        {{":method", "GET", NO_FORWARD_CACHE}, "12", 0}, // never indexed, name index 2
        {{":method", "GET", NO_CACHE}, "02", 0},         // without indexing, name index 2
        {{":path", "/x", USE_CACHE}, "44", 1},           // lowest static index of the name
        {{"x-custom", "v", NO_FORWARD_CACHE}, "10", 0},  // new name, never indexed
        {{"x-custom", "v", USE_CACHE}, "40", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field.name + ": " + c.field.value);
        Encoder encoder;
        std::string hex = Hex(encoder.Encode({c.field}));
        // Only the start is compared; the strings after it depend on the Huffman choice, which
        // other tests cover.
        EXPECT_EQ(c.hex_prefix, hex.substr(0, std::string(c.hex_prefix).size()));
        EXPECT_EQ(c.dynamic_entries, tav_hpack_get_dynamic_table_num_elements(&encoder.get()->context));
        Decoder decoder;
        Decoded decoded = decoder.Decode(Unhex(hex));
        ASSERT_EQ(0, decoded.error);
        // Comparing Field values includes the compression hint, so the decoder has to recover it
        // from the representation.
        EXPECT_EQ(Fields{c.field}, decoded.fields);
    }
}

TEST(HpackEncoder, AFailedHeaderLeavesTheOnesBeforeItWritten) {
    Encoder encoder;
    int rc = 0;
    // The cast gives the second field a hint that the encoder does not know. The first field,
    // already written as 82, stays in the buffer.
    std::vector<uint8_t> bytes =
        encoder.Encode({{":method", "GET"}, {"bad", "hint", static_cast<tav_http_header_compression>(3)}}, &rc);
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, tav_last_error());
    EXPECT_EQ("82", Hex(bytes));
}

// Several changes between two blocks are reduced to the smallest and the latest size. After 0 and
// 4096 both are written, 20 and 3fe11f, since the peer has to evict down to 0 as well. After 8192
// and 4096 the latest is also the smallest, so one update is enough. Size 100 is 3f 45: 31 + 69.
TEST(HpackEncoder, WritesTheSmallestAndTheLatestPendingTableSize) {
    struct Case {
        std::vector<uint32_t> changes;
        const char *hex;
        size_t max_size;
    } cases[] = {
        {{0, 4096},
         "20"
         "3fe11f"
         "82",
         4096},
        {{8192, 4096},
         "3fe11f"
         "82",
         4096},
        {{100},
         "3f45"
         "82",
         100},
        {{}, "82", 4096},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hex);
        Encoder encoder;
        for (uint32_t size : c.changes) {
            tav_hpack_encoder_update_max_table_size(encoder.get(), size);
        }
        EXPECT_EQ(c.hex, Hex(encoder.Encode({{":method", "GET"}})));
        EXPECT_EQ(c.max_size, tav_hpack_get_dynamic_table_max_size(&encoder.get()->context));
        EXPECT_EQ("82", Hex(encoder.Encode({{":method", "GET"}}))) << "updates are written once";
    }

    // One byte above 16 MiB is too much. The announcement itself returns no error to check here;
    // the failure appears when the next block is encoded, before any byte is written.
    Encoder encoder;
    tav_hpack_encoder_update_max_table_size(encoder.get(), 16 * 1024 * 1024 + 1);
    int rc = 0;
    EXPECT_TRUE(encoder.Encode({{":method", "GET"}}, &rc).empty());
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(TAV_ERROR_OVERFLOW_DETECTED, tav_last_error());
}

// ---- the dynamic table ----

TEST(HpackContext, InsertsEvictsAndFindsTheNewest) {
    tav_hpack_context context;
    ASSERT_EQ(0, tav_hpack_context_init(&context, tav_default_allocator(), TAV_LS_HTTP_DECODER, nullptr));
    auto header = [](const char *name, const char *value) {
        // The cursors refer to the string literals passed in, so the returned header stays valid
        // after the lambda ends.
        return tav_http_header{tav_byte_cursor_from_c_str(name), tav_byte_cursor_from_c_str(value), USE_CACHE};
    };
    bool found_value = false;

    // Size 0 stores nothing; an entry above the maximum empties the table.
    ASSERT_EQ(0, tav_hpack_resize_dynamic_table(&context, 0));
    tav_http_header a = header("a", "1");
    ASSERT_EQ(0, tav_hpack_insert_header(&context, &a));
    EXPECT_EQ(0u, context.count);
    ASSERT_EQ(0, tav_hpack_resize_dynamic_table(&context, 100));
    ASSERT_EQ(0, tav_hpack_insert_header(&context, &a));
    // 1 + 1 + 32 = 34 bytes for an entry with a one-letter name and value.
    EXPECT_EQ(34u, context.size);
    // 3 + 80 + 32 = 115 bytes, more than the limit of 100. Inserting it evicts everything and
    // stores nothing, yet the call succeeds, as HPACK demands.
    std::string big(80, 'x');
    tav_http_header large = {Cursor("big"), Cursor(big), USE_CACHE};
    ASSERT_EQ(0, tav_hpack_insert_header(&context, &large));
    EXPECT_EQ(0u, context.count);
    EXPECT_EQ(0u, context.size);

    // A ring shrunk to one slot still grows when more entries come.
    ASSERT_EQ(0, tav_hpack_insert_header(&context, &a));
    ASSERT_EQ(0, tav_hpack_resize_dynamic_table(&context, 200));
    // After the resize the ring has room for just the one entry, so the next insertion has to
    // enlarge it and keep the order.
    EXPECT_EQ(1u, context.capacity);
    tav_http_header b = header("b", "2");
    tav_http_header a2 = header("a", "3");
    ASSERT_EQ(0, tav_hpack_insert_header(&context, &b));
    ASSERT_EQ(0, tav_hpack_insert_header(&context, &a2));
    ASSERT_EQ(3u, context.count);
    // Dynamic indexes begin after the 61 static entries: the newest entry is 62 and older ones
    // follow, so each insertion shifts them by one.
    EXPECT_EQ("a3", Str(tav_hpack_get_header(&context, 62)->name) + Str(tav_hpack_get_header(&context, 62)->value));
    EXPECT_EQ("b2", Str(tav_hpack_get_header(&context, 63)->name) + Str(tav_hpack_get_header(&context, 63)->value));
    EXPECT_EQ("a1", Str(tav_hpack_get_header(&context, 64)->name) + Str(tav_hpack_get_header(&context, 64)->value));
    EXPECT_EQ(nullptr, tav_hpack_get_header(&context, 65));
    EXPECT_EQ(TAV_ERROR_INVALID_INDEX, tav_last_error());
    // Index 0 refers to no entry in HPACK.
    EXPECT_EQ(nullptr, tav_hpack_get_header(&context, 0));

    // The name lookup finds the newest "a"; evicting the oldest "a" keeps it.
    tav_http_header probe = header("a", "9");
    EXPECT_EQ(62u, tav_hpack_find_index(&context, &probe, true, &found_value));
    EXPECT_FALSE(found_value);
    // A match of name and value wins over a newer match of the name alone: the exact "a: 1" is at
    // 64 although another "a" is at 62.
    EXPECT_EQ(64u, tav_hpack_find_index(&context, &a, true, &found_value));
    EXPECT_TRUE(found_value);
    // 68 bytes hold two entries of 34, so only the oldest of the three is evicted.
    ASSERT_EQ(0, tav_hpack_resize_dynamic_table(&context, 68));
    EXPECT_EQ(2u, context.count);
    EXPECT_EQ(62u, tav_hpack_find_index(&context, &probe, true, &found_value));
    EXPECT_EQ(62u, tav_hpack_find_index(&context, &a, true, &found_value));
    EXPECT_FALSE(found_value) << "the evicted entry's value is gone";

    // Static lookups: the lowest index of a repeated name; a name-and-value match on an empty value.
    tav_http_header path = header(":path", "/elsewhere");
    // The static table lists :path at 4 and 5; without a matching value the lower index is
    // returned.
    EXPECT_EQ(4u, tav_hpack_find_index(&context, &path, true, &found_value));
    EXPECT_FALSE(found_value);
    tav_http_header status = header(":status", "404");
    EXPECT_EQ(13u, tav_hpack_find_index(&context, &status, true, &found_value));
    EXPECT_TRUE(found_value);
    tav_http_header authority = header(":authority", "");
    EXPECT_EQ(1u, tav_hpack_find_index(&context, &authority, true, &found_value));
    // An empty value is reported as a match of the name only, which fits the encoder writing 4100,
    // a literal, for this header.
    EXPECT_FALSE(found_value);

    EXPECT_EQ(-1, tav_hpack_resize_dynamic_table(&context, 16 * 1024 * 1024 + 1));
    EXPECT_EQ(TAV_ERROR_OVERFLOW_DETECTED, tav_last_error());
    tav_hpack_context_clean_up(&context);
}

TEST(HpackContext, ManyEntriesGrowTheRingAndKeepTheirIndexes) {
    Encoder encoder;
    Decoder decoder;
    ASSERT_EQ(0, tav_hpack_resize_dynamic_table(&encoder.get()->context, 1 << 20));
    // This raises the limit for size updates on the wire; the resize further down changes the
    // table itself. The encoder's table was resized directly too, so no update in the block would
    // do it.
    tav_hpack_decoder_update_max_table_size(decoder.get(), 1 << 20);
    Fields fields;
    // 700 names over 1500 fields, so names repeat with different values and each field becomes an
    // entry of its own. At no more than 41 bytes each they stay far below 1 MiB, so nothing is
    // evicted.
    for (int i = 0; i < 1500; ++i) {
        fields.push_back({"x-" + std::to_string(i % 700), std::to_string(i)});
    }
    ASSERT_EQ(0, tav_hpack_resize_dynamic_table(&decoder.get()->context, 1 << 20));
    std::vector<uint8_t> block = encoder.Encode(fields);
    std::vector<uint8_t> again = encoder.Encode(fields);
    // In the second block each field is already in the table and takes at most three bytes: the
    // highest index, 61 + 1500 = 1561, is ff 9a 0b.
    EXPECT_LT(again.size(), block.size() / 2) << "the second block is indexes";
    Decoded a = decoder.Decode(block);
    Decoded b = decoder.Decode(again, 3);
    ASSERT_EQ(0, a.error);
    ASSERT_EQ(0, b.error);
    EXPECT_EQ(fields, a.fields);
    EXPECT_EQ(fields, b.fields);
}

// ---- the decoder's refusals and size updates ----

TEST(HpackDecoder, RefusesBadIndexesSizesAndMisplacedSizeUpdates) {
    // Byte be is index 62, the first dynamic one, and 7f00 a literal with name index 63; the table
    // of a new decoder is empty, so neither exists. 3fe21f is 31 + 98 + 31 * 128 = 4097, one above
    // the default setting of 4096. 3fe11f is 4096 and allowed by size, but not after a field.
    struct Case {
        const char *name;
        const char *hex;
        int error;
    } cases[] = {
        {"index 0", "80", TAV_ERROR_INVALID_INDEX},
        {"index past the empty dynamic table", "be", TAV_ERROR_INVALID_INDEX},
        {"name index past the table",
         "7f00"
         "0161",
         TAV_ERROR_INVALID_INDEX},
        {"size update above the setting", "3fe21f", TAV_ERROR_INVALID_ARGUMENT},
        {"size update after a field",
         "82"
         "20",
         TAV_ERROR_INVALID_ARGUMENT},
        {"size update between fields",
         "82"
         "3fe11f"
         "84",
         TAV_ERROR_INVALID_ARGUMENT},
        {"integer overflow", "ffffffffffffffffffffffff01", TAV_ERROR_OVERFLOW_DETECTED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Whole and byte by byte: the error has to be the same wherever the input is cut.
        for (size_t piece : {size_t{0}, size_t{1}}) {
            Decoder decoder;
            EXPECT_EQ(c.error, decoder.Decode(Unhex(c.hex), piece).error);
        }
    }
}

TEST(HpackDecoder, AcceptsSizeUpdatesAtTheStartOfEachBlock) {
    Decoder decoder;
    // Two updates open the block; one equal to the setting is accepted and reported.
    Decoded first = decoder.Decode(Unhex("20"
                                         "3fe11f"
                                         "82"
                                         "4001610162"));
    ASSERT_EQ(0, first.error);
    // Both updates are reported in order. The first would empty the table, the second restores the
    // full size, so the literal a: b after them can be stored.
    EXPECT_EQ((std::vector<size_t>{0, 4096}), first.resizes);
    EXPECT_EQ((Fields{{":method", "GET"}, {"a", "b"}}), first.fields);
    // Only a: b is stored; 82 refers to a static entry and adds nothing.
    EXPECT_EQ(1u, tav_hpack_get_dynamic_table_num_elements(&decoder.get()->context));

    // The next block may shrink the table again; the entry goes.
    Decoded second = decoder.Decode(Unhex("20"
                                          "82"));
    ASSERT_EQ(0, second.error);
    EXPECT_EQ(0u, tav_hpack_get_dynamic_table_num_elements(&decoder.get()->context));

    // A lowered setting bounds later updates.
    tav_hpack_decoder_update_max_table_size(decoder.get(), 100);
    // 3f46 is 31 + 70 = 101, one above the new setting.
    EXPECT_EQ(TAV_ERROR_INVALID_ARGUMENT, decoder.Decode(Unhex("3f46")).error);
}

TEST(HpackDecoder, LiteralFieldsPointIntoTheScratchUntilTheNextCall) {
    Decoder decoder;
    // Each field takes five bytes: 00 for a literal without indexing and with a new name, then
    // length and text of the name and of the value.
    std::vector<uint8_t> bytes = Unhex("000161"
                                       "0162"
                                       "000163"
                                       "0164"); // a: b, c: d without indexing
    tav_byte_cursor cursor = tav_byte_cursor_from_array(bytes.data(), bytes.size());
    tav_hpack_decode_result result;
    ASSERT_EQ(0, tav_hpack_decode(decoder.get(), &cursor, &result));
    ASSERT_EQ(TAV_HPACK_DECODE_T_HEADER_FIELD, result.type);
    // The pointers are equal, so the name is not a copy and its bytes are only good until the next
    // decode call. A caller that keeps a field has to copy it, as Decoder::Decode does.
    EXPECT_EQ(decoder.get()->scratch.buffer, result.data.header_field.name.ptr);
    EXPECT_EQ(NO_CACHE, result.data.header_field.compression);
    EXPECT_EQ(0u, tav_hpack_get_dynamic_table_num_elements(&decoder.get()->context));
    // Half of the ten bytes are left: the call stops after the first field although the second is
    // already there.
    EXPECT_EQ(5u, cursor.len) << "one entry per call";
}

// ---- against python3-hpack ----

// Header-block sequences that share one dynamic table: requests and responses, Huffman on and off,
// table size changes with eviction, never-indexed fields, and a value holding every byte.
std::vector<Fields> InteropBlocks() {
    std::string all_bytes;
    for (int b = 0; b < 256; ++b) {
        all_bytes += static_cast<char>(b);
    }
    // The three long fields take 340 + 341 + 341 = 1022 bytes as entries. They just fit the
    // 1024-byte table that the interop tests set before the third block, and push the older
    // entries out.
    std::string long_value(300, 'v');
    return {
        {{":method", "GET"},
         {":scheme", "https"},
         {":path", "/query?id=1"},
         {":authority", "quarry.example"},
         {"user-agent", "quarry-odbc/1.0"},
         {"accept", "application/json"}},
        {{":status", "200"},
         {"content-type", "application/json"},
         {"content-length", "1234"},
         {"x-request-id", "0f6c2a9e-5b1d-4c1e-9b0a-7f3e2d1c0b9a"}},
        {{":method", "POST"},
         {":scheme", "https"},
         {":path", "/query?id=1"},
         {":authority", "quarry.example"},
         {"authorization", "Bearer secret-token", NO_FORWARD_CACHE},
         {"x-debug", "1", NO_CACHE},
         {"x-binary", all_bytes}},
        {{"x-long-1", long_value}, {"x-long-2", long_value + "2"}, {"x-long-3", long_value + "3"}},
        {{":status", "404"}, {"x-request-id", "0f6c2a9e-5b1d-4c1e-9b0a-7f3e2d1c0b9a"}, {"x-long-3", long_value + "3"}},
        {{":method", "GET"}, {":path", "/"}, {"cookie", "a=1"}, {"cookie", "b=2"}},
    };
}

// Reads "H name value" lines up to the first line with another tag, which it stores in *end_line.
// It consumes that line too, so the next call starts with the next block. If the output ends
// early, *end_line stays as it was and the caller's comparison fails.
std::vector<std::pair<std::string, std::string>> ParseHeaders(std::istringstream &in, std::string *end_line) {
    std::vector<std::pair<std::string, std::string>> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string tag, name, value;
        // Splitting at spaces works because names and values are hex words. An empty string would
        // vanish in the split, so "-" stands for it.
        fields >> tag >> name >> value;
        if (tag != "H") {
            *end_line = line;
            break;
        }
        out.emplace_back(Bytes(Unhex(name == "-" ? "" : name)), Bytes(Unhex(value == "-" ? "" : value)));
    }
    return out;
}

// The writing side of the convention that ParseHeaders reads.
std::string HexOrDash(const std::string &text) {
    return text.empty() ? "-" : Hex(text.data(), text.size());
}

TEST(HpackInterop, BlocksEncodedHereDecodeThere) {
    const std::vector<Fields> blocks = InteropBlocks();
    // Per block: Huffman mode, and the table size changes announced before it.
    const tav_hpack_huffman_mode modes[] = {
        TAV_HPACK_HUFFMAN_SMALLEST,
        TAV_HPACK_HUFFMAN_NEVER,
        TAV_HPACK_HUFFMAN_ALWAYS,
        TAV_HPACK_HUFFMAN_SMALLEST,
        TAV_HPACK_HUFFMAN_ALWAYS,
        TAV_HPACK_HUFFMAN_NEVER};
    // One list per block, applied before it is encoded. {256, 1024} and {0, 512} make the encoder
    // write two updates, a low one that evicts and the final one.
    const std::vector<uint32_t> changes[] = {{}, {}, {256, 1024}, {}, {0, 512}, {4096}};
    Encoder encoder;
    std::string script;
    std::vector<size_t> table_sizes;
    for (size_t i = 0; i < blocks.size(); ++i) {
        tav_hpack_encoder_set_huffman_mode(encoder.get(), modes[i]);
        for (uint32_t size : changes[i]) {
            tav_hpack_encoder_update_max_table_size(encoder.get(), size);
        }
        script += "B " + Hex(encoder.Encode(blocks[i])) + "\n";
        // Read after encoding, so that it includes the size changes written with this block.
        table_sizes.push_back(tav_hpack_get_dynamic_table_max_size(&encoder.get()->context));
    }
    // One run of the peer gets all the blocks, so its dynamic table lives across them just as the
    // encoder's does.
    std::istringstream out(h2test::RunHpackPeer("decode", script));
    for (size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(i);
        std::string end;
        EXPECT_EQ(h2test::NamesAndValues(blocks[i]), ParseHeaders(out, &end));
        EXPECT_EQ("E " + std::to_string(table_sizes[i]), end) << "both tables have the same maximum";
    }
}

TEST(HpackInterop, BlocksEncodedThereDecodeHereWholeAndSplitAtEveryByte) {
    const std::vector<Fields> blocks = InteropBlocks();
    const std::vector<uint32_t> changes[] = {{}, {}, {256, 1024}, {}, {0, 512}, {4096}};
    std::string script;
    for (size_t i = 0; i < blocks.size(); ++i) {
        for (uint32_t size : changes[i]) {
            // A "T" line passes a table size to the peer's encoder ahead of the block's fields.
            script += "T " + std::to_string(size) + "\n";
        }
        for (const Field &field : blocks[i]) {
            // The mark "n" asks for a never-indexed field. NO_CACHE has no mark in the script, so
            // further down the result is compared with the input by name and value only.
            script += "H " + HexOrDash(field.name) + " " + HexOrDash(field.value) +
                      (field.compression == NO_FORWARD_CACHE ? " n" : "") + "\n";
        }
        script += i % 2 == 0 ? "B huffman\n" : "B raw\n";
    }
    std::istringstream out(h2test::RunHpackPeer("encode", script));
    Decoder whole;
    Decoder split;
    std::string line;
    for (size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(std::getline(out, line));
        ASSERT_EQ("B ", line.substr(0, 2));
        std::vector<uint8_t> bytes = Unhex(line.substr(2));
        Decoded a = whole.Decode(bytes);
        Decoded b = split.Decode(bytes, 1);
        ASSERT_EQ(0, a.error);
        ASSERT_EQ(0, b.error);
        EXPECT_EQ(h2test::NamesAndValues(blocks[i]), h2test::NamesAndValues(a.fields));
        // The two decoders are compared with their hints, since both read the same bytes.
        EXPECT_EQ(a.fields, b.fields);
        EXPECT_EQ(whole.get()->context.size, split.get()->context.size);
        if (i == 2) {
            // Field 4 of the third block is authorization, the one sent with the mark "n".
            EXPECT_EQ(NO_FORWARD_CACHE, a.fields[4].compression) << "never-indexed stays so";
        }
    }
}

TEST(HpackInterop, EveryByteValueThroughTheHuffmanCodeBothWays) {
    std::string all_bytes;
    for (int b = 255; b >= 0; --b) {
        // Falling and rising values alternate, so each byte value occurs twice and short codes
        // stand next to long ones.
        all_bytes += static_cast<char>(b);
        all_bytes += static_cast<char>(255 - b);
    }
    Encoder encoder;
    tav_hpack_encoder_set_huffman_mode(encoder.get(), TAV_HPACK_HUFFMAN_ALWAYS);
    // Sent without indexing, so the round trip depends on the string coding and not on the dynamic
    // table.
    Fields fields = {{"x-all", all_bytes, NO_CACHE}};
    std::string there = h2test::RunHpackPeer("decode", "B " + Hex(encoder.Encode(fields)) + "\n");
    std::istringstream decoded_there(there);
    std::string end;
    EXPECT_EQ(h2test::NamesAndValues(fields), ParseHeaders(decoded_there, &end));

    std::istringstream encoded_there(
        h2test::RunHpackPeer("encode", "H " + HexOrDash("x-all") + " " + HexOrDash(all_bytes) + "\nB huffman\n"));
    std::string line;
    ASSERT_TRUE(std::getline(encoded_there, line));
    Decoder decoder;
    // Skips the "B " before the hex and feeds single bytes, so codes longer than eight bits are
    // cut between calls.
    Decoded here = decoder.Decode(Unhex(line.substr(2)), 1);
    ASSERT_EQ(0, here.error);
    EXPECT_EQ(h2test::NamesAndValues(fields), h2test::NamesAndValues(here.fields));
}

} // namespace
