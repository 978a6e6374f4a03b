/*
 * Converts UUIDs between their 16 bytes and the 36-character text, and pins down which texts are
 * refused and how much room the text needs. ToStr writes a UUID into a stack buffer and checks the
 * length and the terminator, so the round-trip test can compare plain strings. Parsing takes a
 * cursor, writing appends to a byte buffer.
 */
#include <tav/common/uuid.h>

#include <gtest/gtest.h>

#include <string>

#include <tav/common/common.h>
#include <tav/common/error.h>

namespace {

// 32 hex digits and four hyphens make 36 characters; the terminating zero goes to index 36 but is
// not counted in buf.len.
std::string ToStr(const tav_uuid &uuid) {
    uint8_t storage[TAV_UUID_STR_LEN] = {0};
    tav_byte_buf buf = tav_byte_buf_from_empty_array(storage, sizeof(storage));
    EXPECT_EQ(0, tav_uuid_to_str(&uuid, &buf));
    EXPECT_EQ(36u, buf.len);
    EXPECT_EQ(0, storage[36]);
    return std::string(reinterpret_cast<const char *>(storage), buf.len);
}

TEST(UuidTest, TextRoundTrip) {
    tav_common_library_init(tav_default_allocator());
    const std::string text = "00112233-4455-6677-8899-aabbccddeeff";
    tav_byte_cursor cursor = tav_byte_cursor_from_array(text.data(), text.size());
    tav_uuid uuid;
    ASSERT_EQ(0, tav_uuid_init_from_str(&uuid, &cursor));
    // The digit pairs run 00, 11, 22 up to ff, so byte i is i * 0x11; byte 10, for instance, is
    // 0xaa.
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(i * 0x11, uuid.uuid_data[i]);
    }
    EXPECT_EQ(text, ToStr(uuid));

    // Uppercase digits give the same bytes, and whatever follows the first 36 characters is
    // ignored.
    const std::string upper = "00112233-4455-6677-8899-AABBCCDDEEFF and more";
    cursor = tav_byte_cursor_from_array(upper.data(), upper.size());
    tav_uuid from_upper;
    ASSERT_EQ(0, tav_uuid_init_from_str(&from_upper, &cursor));
    EXPECT_TRUE(tav_uuid_equals(&uuid, &from_upper));

    tav_uuid random_a, random_b;
    ASSERT_EQ(0, tav_uuid_init(&random_a));
    ASSERT_EQ(0, tav_uuid_init(&random_b));
    EXPECT_FALSE(tav_uuid_equals(&random_a, &random_b));
    std::string random_text = ToStr(random_a);
    cursor = tav_byte_cursor_from_array(random_text.data(), random_text.size());
    tav_uuid parsed;
    ASSERT_EQ(0, tav_uuid_init_from_str(&parsed, &cursor));
    EXPECT_TRUE(tav_uuid_equals(&random_a, &parsed));
}

TEST(UuidTest, MalformedTexts) {
    tav_common_library_init(tav_default_allocator());
    struct Case {
        std::string text;
        int error;
    };
    // The first text is one character short. The later ones have the full 36, so they get past the
    // length check and fail on their content: a sign, a space or an "0x" prefix, which scanf-style
    // number parsing would accept, is refused.
    const Case cases[] = {
        {"00112233-4455-6677-8899-aabbccddeef", TAV_ERROR_INVALID_BUFFER_SIZE},
        {"", TAV_ERROR_INVALID_BUFFER_SIZE},
        {"0011223g-4455-6677-8899-aabbccddeeff", TAV_ERROR_MALFORMED_INPUT_STRING},
        {"00112233x4455-6677-8899-aabbccddeeff", TAV_ERROR_MALFORMED_INPUT_STRING},
        {"00112233-4455-6677-8899-aabbccddee+f", TAV_ERROR_MALFORMED_INPUT_STRING},
        {"00112233-4455-6677-8899- abbccddeeff", TAV_ERROR_MALFORMED_INPUT_STRING},
        {"0x112233-4455-6677-8899-aabbccddeeff", TAV_ERROR_MALFORMED_INPUT_STRING},
    };
    for (const Case &c : cases) {
        tav_byte_cursor cursor = tav_byte_cursor_from_array(c.text.data(), c.text.size());
        tav_uuid uuid;
        EXPECT_EQ(-1, tav_uuid_init_from_str(&uuid, &cursor)) << c.text;
        EXPECT_EQ(c.error, tav_last_error()) << c.text;
    }
}

TEST(UuidTest, TextNeedsThirtySevenFreeBytes) {
    tav_uuid uuid = {};
    uint8_t storage[40] = {0};
    // 36 bytes hold the characters but not the terminator; the failed call must leave len at 0.
    tav_byte_buf buf = tav_byte_buf_from_empty_array(storage, 36);
    EXPECT_EQ(-1, tav_uuid_to_str(&uuid, &buf));
    EXPECT_EQ(TAV_ERROR_SHORT_BUFFER, tav_last_error());
    EXPECT_EQ(0u, buf.len);

    buf = tav_byte_buf_from_empty_array(storage, 40);
    // Three bytes in use leave exactly 37 free. The text is appended behind them, so len becomes 3
    // + 36 = 39, and the one byte left is too little for the second call.
    buf.len = 3;
    EXPECT_EQ(0, tav_uuid_to_str(&uuid, &buf));
    EXPECT_EQ(39u, buf.len);
    EXPECT_EQ(-1, tav_uuid_to_str(&uuid, &buf));
}

} // namespace
