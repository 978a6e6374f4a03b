// Digests and HMAC through the object interface: published vectors, truncation, output space, state
// after finalize and replaceable constructors.
#include "cal_test_support.h"

#include <tav/cal/hash.h>
#include <tav/cal/hmac.h>

#include <gtest/gtest.h>

#include <string>

using namespace cal_test;

namespace {

tav_allocator *A() {
    return tav_default_allocator();
}

// The length travels with the pointer, so empty strings and keys made of raw bytes such as 0x0b
// need no terminator. Callers keep the string in a named variable or table row for as long as the
// cursor is used.
tav_byte_cursor Text(const std::string &s) {
    return tav_byte_cursor_from_array(s.data(), s.size());
}

using ComputeFn = int (*)(tav_allocator *, const tav_byte_cursor *, tav_byte_buf *, size_t);

// One function-pointer type lets SHA-256, SHA-1 and MD5 share the loop. The output array fits the
// longest of them, 32 bytes, and the shorter digests must leave the buffer length at 20 or 16,
// because the hex text is compared whole.
TEST(Hash, PublishedVectors) {
    // A million bytes is exactly 15625 blocks of 64, so the padding has to go into a block of its
    // own.
    const std::string million(1000000, 'a');
    // These 56 bytes fit in one 64-byte block, but the padding byte and the 8-byte length bring
    // them to 65, which forces a second block.
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    struct Case {
        ComputeFn fn;
        std::string input;
        const char *digest;
    };
    const Case cases[] = {
        {tav_sha256_compute, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {tav_sha256_compute, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {tav_sha256_compute, two_blocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {tav_sha256_compute, million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {tav_sha1_compute, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {tav_sha1_compute, two_blocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {tav_md5_compute, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {tav_md5_compute, "", "d41d8cd98f00b204e9800998ecf8427e"},
    };
    for (const auto &c : cases) {
        uint8_t out[32];
        tav_byte_buf buf = tav_byte_buf_from_empty_array(out, sizeof(out));
        tav_byte_cursor in = Text(c.input);
        ASSERT_EQ(0, c.fn(A(), &in, &buf, 0));
        // Only the first ten characters label a failure, otherwise the million-byte case would
        // flood the log.
        EXPECT_EQ(c.digest, Hex(buf)) << c.input.substr(0, 10);
    }
}

// Three one-byte updates must give the same digest as "abc" hashed in one call. The order of the
// finalize calls matters: the refused one comes first, to show that it does not use up the object.
TEST(Hash, IncrementalUpdatesAndObjectState) {
    tav_hash *h = tav_sha256_new(A());
    ASSERT_NE(nullptr, h);
    EXPECT_STREQ("SHA256", h->vtable->alg_name);
    EXPECT_STREQ("CommonCrypto", h->vtable->provider);
    for (const char *piece : {"a", "b", "c"}) {
        tav_byte_cursor in = tav_byte_cursor_from_c_str(piece);
        ASSERT_EQ(0, tav_hash_update(h, &in));
    }
    // 31 free bytes: too small, output untouched, object still good.
    uint8_t out[40];
    tav_byte_buf small = tav_byte_buf_from_empty_array(out, 31);
    EXPECT_EQ(-1, tav_hash_finalize(h, &small, 0));
    EXPECT_EQ(TAV_ERROR_SHORT_BUFFER, tav_last_error());
    EXPECT_EQ(0u, small.len);
    EXPECT_TRUE(h->good);
    tav_byte_buf buf = tav_byte_buf_from_empty_array(out, sizeof(out));
    // No data is fed again after the short-buffer failure, so a correct digest here proves the
    // running state survived it.
    ASSERT_EQ(0, tav_hash_finalize(h, &buf, 0));
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", Hex(buf));
    // After finalize: update and finalize refuse.
    tav_byte_cursor more = tav_byte_cursor_from_c_str("x");
    EXPECT_EQ(-1, tav_hash_update(h, &more));
    EXPECT_EQ(TAV_ERROR_INVALID_STATE, tav_last_error());
    // Wrapping the array again sets the length back to zero. Without this only 8 of the 40 bytes
    // would be free, and finalize could fail for lack of room instead of for its state.
    buf = tav_byte_buf_from_empty_array(out, sizeof(out));
    EXPECT_EQ(-1, tav_hash_finalize(h, &buf, 0));
    EXPECT_EQ(TAV_ERROR_INVALID_STATE, tav_last_error());
    tav_hash_destroy(h);
}

// A truncation length of 0 asks for the whole digest, and one above 32, such as 40, is capped at
// 32. Asking for 16 bytes with room for 15 fails and writes nothing, not a shorter prefix.
TEST(Hash, Truncation) {
    struct Case {
        size_t truncate_to;
        size_t room;
        int result;
        size_t written;
    };
    const Case cases[] = {
        {16, 16, 0, 16},
        {32, 32, 0, 32},
        {40, 32, 0, 32},
        {16, 15, -1, 0},
        {0, 32, 0, 32},
    };
    const std::string full = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    for (const auto &c : cases) {
        uint8_t out[64];
        // The array is larger than any row needs, so the room given here is the only limit in
        // play.
        tav_byte_buf buf = tav_byte_buf_from_empty_array(out, c.room);
        tav_byte_cursor in = tav_byte_cursor_from_c_str("abc");
        EXPECT_EQ(c.result, tav_sha256_compute(A(), &in, &buf, c.truncate_to)) << c.truncate_to;
        EXPECT_EQ(c.written, buf.len);
        // Each byte is two hex digits: 16 written bytes are compared with the first 32 characters,
        // and the failing row compares two empty strings.
        EXPECT_EQ(full.substr(0, 2 * c.written), Hex(buf));
    }
}

tav_hash *NullHash(tav_allocator *) {
    return nullptr;
}

// The replacement applies to the one-shot call as well as to direct construction, so a constructor
// returning null must surface as -1 from compute.
TEST(Hash, ReplaceableConstructor) {
    tav_set_sha256_new_fn(NullHash);
    EXPECT_EQ(nullptr, tav_sha256_new(A()));
    uint8_t out[32];
    tav_byte_buf buf = tav_byte_buf_from_empty_array(out, sizeof(out));
    tav_byte_cursor in = tav_byte_cursor_from_c_str("abc");
    EXPECT_EQ(-1, tav_sha256_compute(A(), &in, &buf, 0));
    // The setting outlives this test, so the default constructor has to go back before other
    // SHA-256 tests run.
    tav_set_sha256_new_fn(tav_sha256_default_new);
    // The same 32-byte buffer is reused, and the full digest fits only if the failed call left its
    // length at zero.
    EXPECT_EQ(0, tav_sha256_compute(A(), &in, &buf, 0));
}

TEST(Hmac, Rfc4231Vectors) {
    const std::string k20(20, '\x0b');
    // At 131 bytes the key is longer than the 64-byte SHA-256 block, so HMAC first replaces it
    // with its own 32-byte digest.
    const std::string kaa131(131, '\xaa');
    struct Case {
        std::string key;
        std::string data;
        const char *mac;
    };
    const Case cases[] = {
        {k20, "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'),
         std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {kaa131,
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto &c : cases) {
        uint8_t out[32];
        tav_byte_buf buf = tav_byte_buf_from_empty_array(out, sizeof(out));
        tav_byte_cursor key = Text(c.key);
        tav_byte_cursor data = Text(c.data);
        ASSERT_EQ(0, tav_sha256_hmac_compute(A(), &key, &data, &buf, 0));
        EXPECT_EQ(c.mac, Hex(buf));
    }
    // RFC 4231 test case 5: truncated to 128 bits.
    uint8_t out[32];
    tav_byte_buf buf = tav_byte_buf_from_empty_array(out, sizeof(out));
    const std::string k5(20, '\x0c');
    tav_byte_cursor key = Text(k5);
    tav_byte_cursor data = tav_byte_cursor_from_c_str("Test With Truncation");
    // 128 bits are 16 bytes, hence the 32 hex digits expected below.
    ASSERT_EQ(0, tav_sha256_hmac_compute(A(), &key, &data, &buf, 16));
    EXPECT_EQ("a3b6167473100ee06e0c796c2955552b", Hex(buf));

    // Object state: finalized once.
    tav_hmac *h = tav_sha256_hmac_new(A(), &key);
    EXPECT_STREQ("SHA256 HMAC", h->vtable->alg_name);
    // The truncated MAC already takes 16 of the 32 bytes, so the buffer must be emptied before a
    // full MAC can fit.
    buf = tav_byte_buf_from_empty_array(out, sizeof(out));
    // Finalizing with no update before it is allowed and gives the MAC of an empty message.
    ASSERT_EQ(0, tav_hmac_finalize(h, &buf, 0));
    EXPECT_EQ(-1, tav_hmac_update(h, &data));
    EXPECT_EQ(TAV_ERROR_INVALID_STATE, tav_last_error());
    tav_hmac_destroy(h);
}

} // namespace
