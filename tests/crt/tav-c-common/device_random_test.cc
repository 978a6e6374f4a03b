/*
 * Checks that the device random calls fill just the free part of a buffer, refuse more than fits,
 * and serve the integer widths.
 */
#include <tav/common/device_random.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(DeviceRandomTest, FillsExactlyTheRequestedBytes) {
    uint8_t storage[64];
    std::memset(storage, 0xAA, sizeof(storage));
    // Capacity 48 of 64 bytes leaves the last 16 as a guard, and len 16 below protects the first
    // 16.
    tav_byte_buf buf = tav_byte_buf_from_empty_array(storage, 48);
    buf.len = 16;
    ASSERT_EQ(0, tav_device_random_buffer(&buf));
    EXPECT_EQ(48u, buf.len);
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(0xAA, storage[i]);
    for (int i = 48; i < 64; ++i)
        ASSERT_EQ(0xAA, storage[i]);
    bool any_changed = false;
    for (int i = 16; i < 48; ++i)
        any_changed |= storage[i] != 0xAA;
    // The chance that 32 random bytes are all 0xAA is 2 to the power of -256.
    EXPECT_TRUE(any_changed);

    // Eight bytes are free now, so 9 must fail without moving len and 8 must fit exactly.
    buf.len = 40;
    EXPECT_EQ(-1, tav_device_random_buffer_append(&buf, 9));
    EXPECT_EQ(TAV_ERROR_SHORT_BUFFER, tav_last_error());
    EXPECT_EQ(40u, buf.len);
    ASSERT_EQ(0, tav_device_random_buffer_append(&buf, 8));
    EXPECT_EQ(48u, buf.len);

    uint8_t around[4] = {0x11, 0x22, 0x33, 0x44};
    uint16_t *middle = reinterpret_cast<uint16_t *>(around + 1);
    uint16_t value;
    ASSERT_EQ(0, tav_device_random_u16(&value));
    std::memcpy(middle, &value, 2);
    EXPECT_EQ(0x11, around[0]);
    EXPECT_EQ(0x44, around[3]);

    uint64_t a = 0, b = 0;
    ASSERT_EQ(0, tav_device_random_u64(&a));
    ASSERT_EQ(0, tav_device_random_u64(&b));
    EXPECT_NE(a, b);
    uint32_t u32;
    uint8_t u8;
    EXPECT_EQ(0, tav_device_random_u32(&u32));
    EXPECT_EQ(0, tav_device_random_u8(&u8));
}

} // namespace
