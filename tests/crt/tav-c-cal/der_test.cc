// DER decoder and encoder: the element walk, integer and bit-string rules, length forms, nesting limit,
// encoder forms, containers and capacity.
#include "cal_test_support.h"

#include <tav/cal/der.h>

#include <gtest/gtest.h>

#include <functional>

using namespace cal_test;

namespace {

// Drives the DER decoder with hand-written bytes and the encoder with small values, comparing both
// in hex. A decoder parses its whole input on creation, so bad input shows as a null decoder plus
// an error code; next then steps through the elements, and the typed readers look at the current
// one. An encoder appends elements and open containers in call order, and its contents can be read
// only once something is written and each container is closed. The round trip feeds encoder output
// back into a decoder.
tav_allocator *A() {
    return tav_default_allocator();
}

TEST(DerDecoder, WalksElementsInDocumentOrder) {
    // A sequence with 6 content bytes holding two elements: the integer 5 (02 01 05) and an octet
    // string with the byte ff (04 01 ff).
    auto in = Unhex("3006020105"
                    "0401ff");
    tav_der_decoder *d = tav_der_decoder_new(A(), Cur(in));
    ASSERT_NE(nullptr, d);
    ASSERT_TRUE(tav_der_decoder_next(d));
    EXPECT_EQ(TAV_DER_SEQUENCE, tav_der_decoder_tlv_type(d));
    // Counts content only, without the two header bytes.
    EXPECT_EQ(6u, tav_der_decoder_tlv_length(d));
    EXPECT_EQ(2u, tav_der_decoder_tlv_count(d));
    tav_byte_cursor c;
    // A typed reader refuses an element of another type, and the walk can still go on afterwards.
    EXPECT_EQ(-1, tav_der_decoder_tlv_string(d, &c));
    EXPECT_EQ(TAV_ERROR_CAL_MISMATCHED_DER_TYPE, tav_last_error());
    // The step after a container enters it, so children follow their parent directly.
    ASSERT_TRUE(tav_der_decoder_next(d));
    EXPECT_EQ(TAV_DER_INTEGER, tav_der_decoder_tlv_type(d));
    ASSERT_EQ(0, tav_der_decoder_tlv_unsigned_integer(d, &c));
    EXPECT_EQ("05", Hex(c));
    ASSERT_TRUE(tav_der_decoder_next(d));
    ASSERT_EQ(0, tav_der_decoder_tlv_string(d, &c));
    EXPECT_EQ("ff", Hex(c));
    EXPECT_FALSE(tav_der_decoder_next(d));
    // Stepping past the end again keeps returning false.
    EXPECT_FALSE(tav_der_decoder_next(d));
    tav_der_decoder_destroy(d);
}

TEST(DerDecoder, AcceptedAndRejectedForms) {
    struct Case {
        const char *der;
        int error;         // 0: parses
        const char *value; // value of the first element when it parses
    };
    // The length 4 is also accepted in long form with leading zero bytes, as in 84 00000001. 80,
    // the indefinite form, is refused. In 300302018f the inner integer is negative, but inside a
    // container this surfaces as the general malformed error and not as the negative-integer one.
    const Case cases[] = {
        {"02020080", 0, "80"}, // leading zero of a positive integer dropped
        {"020100", 0, "00"},   // a lone zero stays
        {"020180", TAV_ERROR_CAL_DER_UNSUPPORTED_NEGATIVE_INT, nullptr},
        {"0200", TAV_ERROR_CAL_MALFORMED_ASN1_ENCOUNTERED, nullptr},
        {"030300abcd", 0, "abcd"}, // unused-bits byte skipped
        {"0300", TAV_ERROR_CAL_MALFORMED_ASN1_ENCOUNTERED, nullptr},
        {"04810501020304"
         "05",
         0,
         "0102030405"},
        {"0482000201"
         "02",
         0,
         "0102"},
        {"048400000001aa", 0, "aa"},
        {"0483000005", TAV_ERROR_CAL_MALFORMED_ASN1_ENCOUNTERED, nullptr},
        {"0480", TAV_ERROR_CAL_MALFORMED_ASN1_ENCOUNTERED, nullptr},
        {"040501", TAV_ERROR_CAL_MALFORMED_ASN1_ENCOUNTERED, nullptr},     // length past the input
        {"0481", TAV_ERROR_CAL_MALFORMED_ASN1_ENCOUNTERED, nullptr},       // length bytes missing
        {"04", TAV_ERROR_CAL_MALFORMED_ASN1_ENCOUNTERED, nullptr},         // no length byte
        {"300302018f", TAV_ERROR_CAL_MALFORMED_ASN1_ENCOUNTERED, nullptr}, // failure inside a container
        {"040111"
         "0a0a"
         "040122",
         0,
         "11"}, // line ends between elements
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.der);
        auto in = Unhex(c.der);
        // Clears the code left by the previous case, which could otherwise satisfy the error
        // check.
        tav_reset_error();
        tav_der_decoder *d = tav_der_decoder_new(A(), Cur(in));
        if (c.error) {
            EXPECT_EQ(nullptr, d);
            EXPECT_EQ(c.error, tav_last_error());
            continue;
        }
        ASSERT_NE(nullptr, d);
        ASSERT_TRUE(tav_der_decoder_next(d));
        tav_byte_cursor v;
        // The blob reader serves integers, bit strings and octet strings alike, so one loop covers
        // all the cases.
        ASSERT_EQ(0, tav_der_decoder_tlv_blob(d, &v));
        EXPECT_EQ(c.value, Hex(v));
        tav_der_decoder_destroy(d);
    }
}

TEST(DerDecoder, NestingLimit) {
    for (int depth : {15, 16}) {
        std::vector<uint8_t> in;
        for (int i = 0; i < depth; ++i) {
            // Wraps the bytes so far in one more sequence, starting from an empty one: 3000, then
            // 30023000. At depth 16 the outermost length is 30, so one length byte is always
            // enough.
            in.insert(in.begin(), {0x30, static_cast<uint8_t>(in.size())});
        }
        tav_der_decoder *d = tav_der_decoder_new(A(), Cur(in));
        if (depth == 15) {
            EXPECT_NE(nullptr, d) << depth;
        } else {
            EXPECT_EQ(nullptr, d) << depth;
            EXPECT_EQ(TAV_ERROR_CAL_MALFORMED_ASN1_ENCOUNTERED, tav_last_error());
        }
        // At depth 16 this passes null, which destroy has to accept.
        tav_der_decoder_destroy(d);
    }
}

TEST(DerDecoder, ArbitraryBytesAreParsedOrRefusedSafely) {
    // Every element a parse accepts lies inside the input.
    uint32_t seed = 11;
    // A fixed seed and wrapping 32-bit arithmetic give the same inputs on each run, so a failure
    // can be repeated.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> in(1 + next() % 24);
        for (auto &b : in) {
            // The low bits of such a generator repeat after few steps, so the upper half is used.
            const uint32_t r = next() >> 16;
            // About a quarter of the bytes become sequence tags. The rest are 1, 2, 3, 5, 6 or 7,
            // small enough to serve as tags or as lengths that sometimes fit: 9 gives 1, while 12
            // gives 0x30.
            b = (r & 3) == 0 ? 0x30 : static_cast<uint8_t>(r % 8);
        }
        tav_der_decoder *d = tav_der_decoder_new(A(), Cur(in));
        while (d && tav_der_decoder_next(d)) {
            if (tav_der_decoder_tlv_type(d) == TAV_DER_NULL) {
                continue;
            }
            tav_byte_cursor v;
            tav_der_decoder_tlv_blob(d, &v);
            ASSERT_GE(v.ptr, in.data());
            // The end may coincide with the end of the input, for an element that closes it.
            ASSERT_LE(v.ptr + v.len, in.data() + in.size());
        }
        tav_der_decoder_destroy(d);
    }
}

TEST(DerDecoder, BooleanAndNull) {
    auto in = Unhex("0101ff"
                    "010100"
                    "0500");
    tav_der_decoder *d = tav_der_decoder_new(A(), Cur(in));
    ASSERT_NE(nullptr, d);
    bool b = false;
    ASSERT_TRUE(tav_der_decoder_next(d));
    ASSERT_EQ(0, tav_der_decoder_tlv_boolean(d, &b));
    EXPECT_TRUE(b);
    ASSERT_TRUE(tav_der_decoder_next(d));
    ASSERT_EQ(0, tav_der_decoder_tlv_boolean(d, &b));
    EXPECT_FALSE(b);
    ASSERT_TRUE(tav_der_decoder_next(d));
    EXPECT_EQ(TAV_DER_NULL, tav_der_decoder_tlv_type(d));
    // The null element has no boolean to give, so the reader refuses it by type.
    EXPECT_EQ(-1, tav_der_decoder_tlv_boolean(d, &b));
    EXPECT_EQ(TAV_ERROR_CAL_MISMATCHED_DER_TYPE, tav_last_error());
    tav_der_decoder_destroy(d);
}

// Copies the encoded bytes out as hex, so the result outlives the encoder that owns them.
std::string Contents(tav_der_encoder *e) {
    tav_byte_cursor c;
    EXPECT_EQ(0, tav_der_encoder_get_contents(e, &c));
    return Hex(c);
}

TEST(DerEncoder, ElementForms) {
    // The top bit is set, so the encoder must put a zero byte in front, or the value would read as
    // negative: 02 02 00 80.
    const std::vector<uint8_t> b80 = {0x80};
    // The zero in front is not needed here, but the encoder writes it as given.
    const std::vector<uint8_t> b7f = {0x00, 0x7f};
    // 200 does not fit the short length form, which ends at 127, so it takes 81 c8 and 1 + 2 + 200
    // = 203 bytes. 300 needs two length bytes, 82 01 2c, and 304 bytes in total.
    const std::vector<uint8_t> s200(200, 0xab);
    const std::vector<uint8_t> s300(300, 0xab);
    const std::vector<uint8_t> bits = {0xab, 0xcd};
    struct Case {
        const char *what;
        std::function<int(tav_der_encoder *)> write;
        std::string prefix;
        size_t total;
    };
    const Case cases[] = {
        {"integer 80", [&](auto *e) { return tav_der_encoder_write_unsigned_integer(e, Cur(b80)); }, "02020080", 4},
        {"integer keeps leading zeros",
         [&](auto *e) { return tav_der_encoder_write_unsigned_integer(e, Cur(b7f)); },
         "0202007f",
         4},
        {"true", [](auto *e) { return tav_der_encoder_write_boolean(e, true); }, "0101ff", 3},
        {"false", [](auto *e) { return tav_der_encoder_write_boolean(e, false); }, "010100", 3},
        {"null", [](auto *e) { return tav_der_encoder_write_null(e); }, "0500", 2},
        {"bit string", [&](auto *e) { return tav_der_encoder_write_bit_string(e, Cur(bits)); }, "030300abcd", 5},
        {"octet 200", [&](auto *e) { return tav_der_encoder_write_octet_string(e, Cur(s200)); }, "0481c8abab", 203},
        {"octet 300", [&](auto *e) { return tav_der_encoder_write_octet_string(e, Cur(s300)); }, "0482012cabab", 304},
    };
    for (const auto &c : cases) {
        tav_der_encoder *e = tav_der_encoder_new(A(), 1024);
        ASSERT_EQ(0, c.write(e)) << c.what;
        std::string out = Contents(e);
        EXPECT_EQ(c.prefix, out.substr(0, c.prefix.size())) << c.what;
        // Two hex digits per byte, hence the doubling; the prefix check alone would miss a wrong
        // amount of content.
        EXPECT_EQ(c.total * 2, out.size()) << c.what;
        tav_der_encoder_destroy(e);
    }
}

TEST(DerEncoder, ContainersAndRoundTrip) {
    tav_der_encoder *e = tav_der_encoder_new(A(), 64);
    tav_byte_cursor c;
    EXPECT_EQ(-1, tav_der_encoder_get_contents(e, &c)); // nothing written
    EXPECT_EQ(TAV_ERROR_INVALID_STATE, tav_last_error());
    ASSERT_EQ(0, tav_der_encoder_begin_sequence(e));
    ASSERT_EQ(0, tav_der_encoder_write_boolean(e, false));
    EXPECT_EQ(-1, tav_der_encoder_get_contents(e, &c)); // still open
    EXPECT_EQ(TAV_ERROR_INVALID_STATE, tav_last_error());
    ASSERT_EQ(0, tav_der_encoder_end_sequence(e));
    EXPECT_EQ("3003010100", Contents(e));
    // With no container open there is nothing to end, which has its own error code.
    EXPECT_EQ(-1, tav_der_encoder_end_sequence(e));
    EXPECT_EQ(TAV_ERROR_LIST_EMPTY, tav_last_error());
    tav_der_encoder_destroy(e);

    // A nested document decodes back to the same elements.
    const std::vector<uint8_t> r = {0x01, 0x80}, s = {0x7f};
    e = tav_der_encoder_new(A(), 64);
    ASSERT_EQ(0, tav_der_encoder_begin_sequence(e));
    ASSERT_EQ(0, tav_der_encoder_write_unsigned_integer(e, Cur(r)));
    ASSERT_EQ(0, tav_der_encoder_begin_set(e));
    ASSERT_EQ(0, tav_der_encoder_write_unsigned_integer(e, Cur(s)));
    ASSERT_EQ(0, tav_der_encoder_write_null(e));
    ASSERT_EQ(0, tav_der_encoder_end_set(e));
    ASSERT_EQ(0, tav_der_encoder_end_sequence(e));
    // The set holds 3 + 2 = 5 bytes and takes 7 with its header; with the 4-byte integer that
    // makes 11, the 0b of the outer sequence.
    EXPECT_EQ(
        "300b0202018031050201"
        "7f0500",
        Contents(e));
    // The cursor points into the encoder's memory, so the encoder is destroyed only after the
    // decoder that reads it.
    ASSERT_EQ(0, tav_der_encoder_get_contents(e, &c));
    tav_der_decoder *d = tav_der_decoder_new(A(), c);
    ASSERT_NE(nullptr, d);
    tav_der_decoder_next(d);
    // Counts direct children only: the integer and the set, not the two elements inside the set.
    EXPECT_EQ(2u, tav_der_decoder_tlv_count(d));
    tav_der_decoder_next(d);
    tav_byte_cursor v;
    tav_der_decoder_tlv_unsigned_integer(d, &v);
    EXPECT_EQ("0180", Hex(v));
    tav_der_decoder_next(d);
    EXPECT_EQ(TAV_DER_SET, tav_der_decoder_tlv_type(d));
    EXPECT_EQ(2u, tav_der_decoder_tlv_count(d));
    tav_der_decoder_destroy(d);
    tav_der_encoder_destroy(e);
}

TEST(DerEncoder, CapacityIsFixed) {
    tav_der_encoder *e = tav_der_encoder_new(A(), 4);
    const std::vector<uint8_t> three = {1, 2, 3};
    // Needs 2 + 3 = 5 bytes and only 4 exist. The refused write leaves the encoder usable for the
    // steps below.
    EXPECT_EQ(-1, tav_der_encoder_write_octet_string(e, Cur(three)));
    EXPECT_EQ(TAV_ERROR_INVALID_BUFFER_SIZE, tav_last_error());
    // A container whose contents fit its own buffer but whose closing does not.
    ASSERT_EQ(0, tav_der_encoder_begin_sequence(e));
    const std::vector<uint8_t> one = {9};
    ASSERT_EQ(0, tav_der_encoder_write_octet_string(e, Cur(one))); // 3 bytes; closing needs 5
    EXPECT_EQ(-1, tav_der_encoder_end_sequence(e));
    EXPECT_EQ(TAV_ERROR_INVALID_BUFFER_SIZE, tav_last_error());
    // Left open on purpose: destroy releases what is still open.
    ASSERT_EQ(0, tav_der_encoder_begin_sequence(e));
    tav_der_encoder_destroy(e);
}

} // namespace
