// Huffman coder over a caller's code: the HPACK static code (the part of it that the RFC 7541 examples
// use, rebuilt canonically from its code lengths) drives the published vectors; the same code drives
// resumption, padding, growth and error cases.
#include <tav/compression/huffman.h>

#include <gtest/gtest.h>

#include "support/hex.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// HPACK's code is canonical: within a length, codes follow symbol order. These are its 5- to 8-bit
// symbols.
class HpackSubset {
  public:
    // Numbers the symbols in order and, at each new length, shifts the counter left by the added
    // bits. The ten 5-bit codes are 0 to 9, so the 6-bit ones start at 10 << 1 = 20; those 26 end
    // at 45, and the 7-bit ones start at 46 << 1 = 92. The last 8-bit code is 0xfd, so no code
    // consists of 1-bits only and padding cannot be mistaken for a symbol.
    HpackSubset() {
        const std::pair<int, std::string> lengths[] = {
            {5, "012aceiost"},
            {6, " %-./3456789=A_bdfghlmnpru"},
            {7, ":BCDEFGHIJKLMNOPQRSTUVWYjkqvwxyz"},
            {8, "&*,;XZ"},
        };
        uint32_t code = 0;
        int prev_len = 5;
        // The table must list the lengths in rising order, because a shorter length after a longer
        // one would make the shift count negative. With prev_len starting at 5, the first shift is
        // by zero.
        for (const auto &[len, symbols] : lengths) {
            code <<= (len - prev_len);
            prev_len = len;
            for (char s : symbols) {
                // The two maps receive the same entry in opposite directions, which keeps encoding
                // and decoding in step. The cast keeps the key in the range 0 to 255 where char is
                // signed.
                codes_[static_cast<uint8_t>(s)] = {code, static_cast<uint8_t>(len)};
                by_code_[{len, code}] = static_cast<uint8_t>(s);
                ++code;
            }
        }
        // The coder carries this object's address, so the object must stay where it was built: in
        // a copy, the callbacks would still reach the maps of the original. It must also outlive
        // the encoders and decoders that use it.
        coder_ = {Encode, Decode, this};
    }
    tav_huffman_symbol_coder *coder() { return &coder_; }

  private:
    // A length of zero tells the encoder that the symbol has no code, which it reports as
    // TAV_ERROR_COMPRESSION_UNKNOWN_SYMBOL.
    static tav_huffman_code Encode(uint8_t symbol, void *self) {
        auto &codes = static_cast<HpackSubset *>(self)->codes_;
        auto it = codes.find(symbol);
        return it == codes.end() ? tav_huffman_code{0, 0} : it->second;
    }
    // The next unread bit is the top bit of the window, so shifting right by 32 - len leaves the
    // first len bits. A window that begins with 00011 gives 3 at length 5, which is 'a'. The
    // return value is the number of bits to consume, and 0 means that no code matches.
    static uint8_t Decode(uint32_t bits, uint8_t *symbol, void *self) {
        auto &by_code = static_cast<HpackSubset *>(self)->by_code_;
        for (int len = 5; len <= 8; ++len) {
            auto it = by_code.find({len, bits >> (32 - len)});
            if (it != by_code.end()) {
                *symbol = it->second;
                return static_cast<uint8_t>(len);
            }
        }
        return 0;
    }
    std::map<uint8_t, tav_huffman_code> codes_;
    // The length is part of the key because a number alone does not fix a code: 3 in five bits and
    // 3 in eight bits are different bit strings.
    std::map<std::pair<int, uint32_t>, uint8_t> by_code_;
    tav_huffman_symbol_coder coder_;
};

using quarry_test::Hex;

tav_byte_cursor Cur(const std::string &s) {
    return tav_byte_cursor_from_array(s.data(), s.size());
}

// Reads up to the terminating zero, which suits literals; the std::string form goes by size and
// can carry any byte.
tav_byte_cursor Cur(const char *s) {
    return tav_byte_cursor_from_c_str(s);
}

// The encoded form is lowercase hex, two digits per byte, and is compared with the output of Hex
// as text.
struct Vector {
    const char *text;
    const char *encoded;
};

// RFC 7541, examples C.4 and C.6.
const Vector kVectors[] = {
    {"www.example.com", "f1e3c2e5f23a6ba0ab90f4ff"},
    {"no-cache", "a8eb10649cbf"},
    {"custom-key", "25a849e95ba97d7f"},
    {"custom-value", "25a849e95bb8e8b4bf"},
    {"302", "6402"},
    {"private", "aec3771a4b"},
    {"Mon, 21 Oct 2013 20:13:21 GMT", "d07abe941054d444a8200595040b8166e082a62d1bff"},
    {"https://www.example.com", "9d29ad171863c78f0b97c8e9ae82ae43d3"},
};

TEST(Huffman, PublishedVectorsRoundTrip) {
    HpackSubset hpack;
    for (const auto &v : kVectors) {
        SCOPED_TRACE(v.text);
        const std::string text = v.text;
        tav_huffman_encoder enc;
        tav_huffman_encoder_init(&enc, hpack.coder());
        // Half the number of hex digits is the number of bytes, so the length announced in advance
        // must match what encoding then produces, padding included.
        EXPECT_EQ(std::string(v.encoded).size() / 2, tav_huffman_get_encoded_length(&enc, Cur(text)));

        uint8_t out[64];
        tav_byte_buf buf = tav_byte_buf_from_empty_array(out, sizeof(out));
        tav_byte_cursor in = Cur(text);
        ASSERT_EQ(0, tav_huffman_encode(&enc, &in, &buf));
        EXPECT_EQ(0u, in.len);
        EXPECT_EQ(v.encoded, Hex(buf.buffer, buf.len));

        // Whole, then one byte per call: the same text, padding ignored.
        for (size_t piece : {buf.len, size_t{1}}) {
            // A new decoder for each piece size keeps bits left over from the first pass out of
            // the second, while one output buffer gathers the text across the calls of a pass.
            tav_huffman_decoder dec;
            tav_huffman_decoder_init(&dec, hpack.coder());
            uint8_t text_out[64];
            tav_byte_buf decoded = tav_byte_buf_from_empty_array(text_out, sizeof(text_out));
            for (size_t pos = 0; pos < buf.len; pos += piece) {
                tav_byte_cursor part = tav_byte_cursor_from_array(buf.buffer + pos, std::min(piece, buf.len - pos));
                ASSERT_EQ(0, tav_huffman_decode(&dec, &part, &decoded));
                EXPECT_EQ(0u, part.len);
            }
            EXPECT_EQ(text, std::string(reinterpret_cast<char *>(decoded.buffer), decoded.len));
        }
    }
}

// A canonical code whose long words take 25 to 30 bits: 'a' 00000, 'b' 00001, then 'c' (25 bits) up to
// 'h' (30 bits). A decoder must hold at least 30 valid bits in its window before it asks for a symbol.
class LongCode {
  public:
    // Built like the constructor above. After 'a' = 0 and 'b' = 1 the counter is 2, and the jump
    // from 5 to 25 bits makes 'c' 2 << 20. From there each length has a single symbol, so every
    // further code is the previous one plus 1, shifted by one bit.
    LongCode() {
        const std::pair<int, char> lengths[] = {
            {5, 'a'}, {5, 'b'}, {25, 'c'}, {26, 'd'}, {27, 'e'}, {28, 'f'}, {29, 'g'}, {30, 'h'}};
        uint32_t code = 0;
        int prev_len = 5;
        for (const auto &[len, symbol] : lengths) {
            code <<= (len - prev_len);
            prev_len = len;
            codes_[static_cast<uint8_t>(symbol)] = {code, static_cast<uint8_t>(len)};
            by_code_[{len, code}] = static_cast<uint8_t>(symbol);
            ++code;
        }
        coder_ = {Encode, Decode, this};
    }
    tav_huffman_symbol_coder *coder() { return &coder_; }

  private:
    static tav_huffman_code Encode(uint8_t symbol, void *self) {
        auto &codes = static_cast<LongCode *>(self)->codes_;
        auto it = codes.find(symbol);
        return it == codes.end() ? tav_huffman_code{0, 0} : it->second;
    }
    static uint8_t Decode(uint32_t bits, uint8_t *symbol, void *self) {
        auto &by_code = static_cast<LongCode *>(self)->by_code_;
        // Lists just the lengths in use. At 30 bits the shift is only 2, so nearly the whole
        // window has to be valid, whereas a 5-bit code depends on the top five bits alone.
        for (int len : {5, 25, 26, 27, 28, 29, 30}) {
            auto it = by_code.find({len, bits >> (32 - len)});
            if (it != by_code.end()) {
                *symbol = it->second;
                return static_cast<uint8_t>(len);
            }
        }
        return 0;
    }
    std::map<uint8_t, tav_huffman_code> codes_;
    std::map<std::pair<int, uint32_t>, uint8_t> by_code_;
    tav_huffman_symbol_coder coder_;
};

TEST(Huffman, CodeWordsOfUpTo30BitsDecodeWholeAndByteByByte) {
    LongCode code;
    const std::string text = "hagbfcedah";
    tav_huffman_encoder enc;
    tav_huffman_encoder_init(&enc, code.coder());
    uint8_t out[64];
    tav_byte_buf buf = tav_byte_buf_from_empty_array(out, sizeof(out));
    tav_byte_cursor in = Cur(text);
    ASSERT_EQ(0, tav_huffman_encode(&enc, &in, &buf));
    // 211 bits and five 1-bits of padding.
    EXPECT_EQ("100000f80200001e08800007080000040000308000040100000fbf", Hex(buf.buffer, buf.len));

    // In the byte-by-byte pass the leading 'h' takes 30 bits, so the first three calls have to
    // succeed without producing a symbol.
    for (size_t piece : {buf.len, size_t{1}}) {
        SCOPED_TRACE(piece);
        tav_huffman_decoder dec;
        tav_huffman_decoder_init(&dec, code.coder());
        uint8_t text_out[64];
        tav_byte_buf decoded = tav_byte_buf_from_empty_array(text_out, sizeof(text_out));
        for (size_t pos = 0; pos < buf.len; pos += piece) {
            tav_byte_cursor part = tav_byte_cursor_from_array(buf.buffer + pos, std::min(piece, buf.len - pos));
            ASSERT_EQ(0, tav_huffman_decode(&dec, &part, &decoded));
            EXPECT_EQ(0u, part.len);
        }
        EXPECT_EQ(text, std::string(reinterpret_cast<char *>(decoded.buffer), decoded.len));
    }
}

TEST(Huffman, EncoderPaddingAndByteBoundaries) {
    HpackSubset hpack;
    const struct {
        const char *text;
        const char *encoded;
    } cases[] = {
        {"a", "1f"},     // 5 bits of 00011, then three 1-bits of padding
        {"aa.", "18d7"}, // 5 + 5 + 6 = 16 bits: two bytes, no padding
        {"", ""},
    };
    for (const auto &c : cases) {
        tav_huffman_encoder enc;
        tav_huffman_encoder_init(&enc, hpack.coder());
        uint8_t out[8];
        tav_byte_buf buf = tav_byte_buf_from_empty_array(out, sizeof(out));
        tav_byte_cursor in = Cur(c.text);
        // Empty input must succeed and write nothing, not even a byte of padding.
        ASSERT_EQ(0, tav_huffman_encode(&enc, &in, &buf));
        EXPECT_EQ(c.encoded, Hex(buf.buffer, buf.len)) << c.text;
    }
}

// 'w' is 1111000 and 'a' is 00011. The first eight bits make f0; the other four, 0011, wait in the
// encoder and become 3f once four 1-bits are added.
TEST(Huffman, EncoderResumesWhereTheOutputFilledUp) {
    HpackSubset hpack;
    tav_huffman_encoder enc;
    tav_huffman_encoder_init(&enc, hpack.coder());
    // 'w' (7 bits) + 'a' (5 bits) = 12 bits into one byte: one byte written, 4 bits pending.
    const std::string text = "wa";
    tav_byte_cursor in = Cur(text);
    uint8_t out[1];
    tav_byte_buf buf = tav_byte_buf_from_empty_array(out, 1);
    EXPECT_EQ(-1, tav_huffman_encode(&enc, &in, &buf));
    EXPECT_EQ(TAV_ERROR_SHORT_BUFFER, tav_last_error());
    EXPECT_EQ("f0", Hex(out, buf.len));
    EXPECT_EQ(4, enc.overflow_bits.num_bits);
    // The input is used up although the call failed, because the pending bits live in the encoder.
    // A caller must therefore repeat the call with the same encoder until it returns 0, even when
    // the cursor is empty.
    EXPECT_EQ(0u, in.len);
    // With no input left and room again, the pending bits are written and padded.
    buf = tav_byte_buf_from_empty_array(out, 1);
    ASSERT_EQ(0, tav_huffman_encode(&enc, &in, &buf));
    EXPECT_EQ("3f", Hex(out, buf.len));
    EXPECT_EQ(0, enc.overflow_bits.num_bits);

    // A long string through a one-byte window at a time equals the one-shot encoding.
    const std::string date = "Mon, 21 Oct 2013 20:13:21 GMT";
    // Returns the encoder to its starting state before it is used for an unrelated text.
    tav_huffman_encoder_reset(&enc);
    tav_byte_cursor date_in = Cur(date);
    std::string joined;
    // The encoding is 22 bytes long, so 100 rounds are ample; the bound only stops an encoder that
    // makes no progress from looping forever.
    for (int guard = 0; guard < 100; ++guard) {
        buf = tav_byte_buf_from_empty_array(out, 1);
        // The call moves date_in forward itself, so each round goes on where the last one stopped
        // and only the output window is renewed.
        int rc = tav_huffman_encode(&enc, &date_in, &buf);
        joined += Hex(out, buf.len);
        if (rc == 0) {
            break;
        }
        // A full window is the one accepted reason to go on; another error ends the test here.
        ASSERT_EQ(TAV_ERROR_SHORT_BUFFER, tav_last_error());
    }
    EXPECT_EQ("d07abe941054d444a8200595040b8166e082a62d1bff", joined);
}

TEST(Huffman, UnknownSymbolStopsAtThatByte) {
    HpackSubset hpack;
    tav_huffman_encoder enc;
    tav_huffman_encoder_init(&enc, hpack.coder());
    // The escape ends before 'z', which is not a hex digit, so the string has four bytes. The 'z'
    // has a code, which shows that the encoder stops at the bad byte and does not skip it.
    const std::string text = "ab\x01z";
    tav_byte_cursor in = Cur(text);
    uint8_t out[8];
    tav_byte_buf buf = tav_byte_buf_from_empty_array(out, sizeof(out));
    EXPECT_EQ(-1, tav_huffman_encode(&enc, &in, &buf));
    EXPECT_EQ(TAV_ERROR_COMPRESSION_UNKNOWN_SYMBOL, tav_last_error());
    EXPECT_EQ(2u, in.len);  // the cursor stays on the byte without a code
    EXPECT_EQ(1u, buf.len); // 'a' and 'b' fill one byte and two bits

    // Decoding: a window without a code, with 32 or more bits left, is an error.
    tav_huffman_decoder dec;
    tav_huffman_decoder_init(&dec, hpack.coder());
    // Five bytes give 40 bits, enough to fill a 32-bit window. A shorter run of 1-bits at the end
    // of the input could pass for padding.
    const uint8_t ones[5] = {0xff, 0xff, 0xff, 0xff, 0xff};
    tav_byte_cursor bad = tav_byte_cursor_from_array(ones, sizeof(ones));
    buf = tav_byte_buf_from_empty_array(out, sizeof(out));
    EXPECT_EQ(-1, tav_huffman_decode(&dec, &bad, &buf));
    EXPECT_EQ(TAV_ERROR_COMPRESSION_UNKNOWN_SYMBOL, tav_last_error());
}

TEST(Huffman, DecoderOutputSpaceAndGrowth) {
    HpackSubset hpack;
    const uint8_t encoded[] = {0xf1, 0xe3, 0xc2, 0xe5, 0xf2, 0x3a, 0x6b, 0xa0, 0xab, 0x90, 0xf4, 0xff};

    tav_huffman_decoder dec;
    tav_huffman_decoder_init(&dec, hpack.coder());
    uint8_t small[4];
    tav_byte_buf fixed = tav_byte_buf_from_empty_array(small, sizeof(small));
    tav_byte_cursor in = tav_byte_cursor_from_array(encoded, sizeof(encoded));
    // Growth is off unless asked for, so the fifth symbol finds no room. The four symbols already
    // decoded stay in the buffer.
    EXPECT_EQ(-1, tav_huffman_decode(&dec, &in, &fixed));
    EXPECT_EQ(TAV_ERROR_SHORT_BUFFER, tav_last_error());
    EXPECT_EQ("www.", std::string(reinterpret_cast<char *>(small), fixed.len));

    // Doubling a capacity of 0 would stay at 0, so the empty buffer checks that growth can also
    // start from nothing.
    for (size_t initial : {size_t{0}, size_t{4}}) {
        // Starts afresh, since the decoder still holds state from the failed or the previous run;
        // growth is switched on after that.
        tav_huffman_decoder_init(&dec, hpack.coder());
        tav_huffman_decoder_allow_growth(&dec, true);
        tav_byte_buf grown;
        ASSERT_EQ(0, tav_byte_buf_init(&grown, tav_default_allocator(), initial));
        in = tav_byte_cursor_from_array(encoded, sizeof(encoded));
        ASSERT_EQ(0, tav_huffman_decode(&dec, &in, &grown));
        EXPECT_EQ("www.example.com", std::string(reinterpret_cast<char *>(grown.buffer), grown.len));
        if (initial == 4) {
            EXPECT_EQ(16u, grown.capacity); // 4 -> 8 -> 16: a full buffer doubles
        }
        tav_byte_buf_clean_up(&grown);
    }
}

} // namespace
