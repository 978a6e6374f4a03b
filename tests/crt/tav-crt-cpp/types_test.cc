// Object-layer basics: the allocator, error accessors, date-times, byte helpers and Base64.
#include <tav/crt/date_time.h>
#include <tav/crt/types.h>

#include <gtest/gtest.h>

namespace {

using namespace Tav::Crt;

// Checks the small helpers of the object layer against fixed values: allocator fallback,
// last-error access, date-times, Base64 and byte views. Failures show up as a false or empty
// result plus a last-error code, which is read straight after the failing call. The allocator
// pointer is global, so the first test saves it and puts it back.
TEST(ObjectLayerBasics, ApiAllocatorIsNeverNull) {
    Allocator *saved = g_allocator;
    EXPECT_NE(ApiAllocator(), nullptr);
    // Between two start-up handles the pointer is cleared; code still running then keeps allocating.
    g_allocator = nullptr;
    EXPECT_EQ(ApiAllocator(), DefaultAllocator());
    String text("still usable after the runtime stopped");
    Vector<int> numbers{1, 2, 3};
    EXPECT_EQ(numbers.size(), 3u);
    g_allocator = saved;
}

TEST(ObjectLayerBasics, ErrorAccessors) {
    // With no error recorded, LastError gives 0 but LastErrorOrUnknown substitutes
    // TAV_ERROR_UNKNOWN; a real code passes through.
    tav_restore_error(0);
    EXPECT_EQ(LastError(), 0);
    EXPECT_EQ(LastErrorOrUnknown(), TAV_ERROR_UNKNOWN);
    tav_raise_error(TAV_ERROR_OOM);
    EXPECT_EQ(LastErrorOrUnknown(), TAV_ERROR_OOM);
}

TEST(ObjectLayerBasics, DateTimes) {
    // Comparison and subtraction work in whole seconds: 1500 ms equals 1000 ms, and 1500 - 0 gives
    // 1000. Millis still keeps the full 1500.
    EXPECT_TRUE(DateTime(static_cast<uint64_t>(1500)) == DateTime(static_cast<uint64_t>(1000)));
    EXPECT_EQ((DateTime(static_cast<uint64_t>(1500)) - DateTime(static_cast<uint64_t>(0))).count(), 1000);
    EXPECT_EQ(DateTime(static_cast<uint64_t>(1500)).Millis(), 1500u);
    // A double is taken as seconds, unlike the integer constructor, which takes milliseconds.
    EXPECT_EQ(DateTime(1.5).Millis(), 1500u);
    EXPECT_EQ((DateTime(static_cast<uint64_t>(1000)) + std::chrono::milliseconds(250)).Millis(), 1250u);
    EXPECT_TRUE(DateTime(static_cast<uint64_t>(0)) < DateTime(static_cast<uint64_t>(2000)));

    DateTime parsed("2024-02-29T13:45:06Z", DateFormat::ISO_8601);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed.GetYear(), 2024);
    EXPECT_EQ(parsed.GetMonth(), Month::February);
    EXPECT_EQ(parsed.GetDay(), 29);
    EXPECT_EQ(parsed.GetDayOfWeek(), DayOfWeek::Thursday);
    EXPECT_EQ(parsed.GetHour(), 13);
    EXPECT_EQ(parsed.GetSecond(), 6);
    uint8_t storage[64];
    ByteBuf out = ByteBufFromEmptyArray(storage, sizeof(storage));
    ASSERT_TRUE(parsed.ToGmtString(DateFormat::RFC822, out));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out.buffer), out.len), "Thu, 29 Feb 2024 13:45:06 GMT");
    // Resets the length so that the same storage can be reused.
    out.len = 0;
    // AutoDetect can only be used for parsing; it names no format to write.
    EXPECT_FALSE(parsed.ToGmtString(DateFormat::AutoDetect, out));
    EXPECT_EQ(LastError(), TAV_ERROR_INVALID_ARGUMENT);
    ByteBuf tiny = ByteBufFromEmptyArray(storage, 4);
    EXPECT_FALSE(parsed.ToGmtString(DateFormat::ISO_8601, tiny));
    EXPECT_EQ(LastError(), TAV_ERROR_SHORT_BUFFER);

    DateTime bad("not a date", DateFormat::ISO_8601);
    EXPECT_FALSE(bad);
    DateTime assigned;
    // No format is given here, so assignment has to recognise the RFC 822 text itself.
    assigned = "Thu, 29 Feb 2024 13:45:06 GMT";
    EXPECT_TRUE(assigned);
    EXPECT_TRUE(assigned == parsed);
}

TEST(ObjectLayerBasics, Base64AndByteHelpers) {
    EXPECT_EQ(Base64Encode(Vector<uint8_t>()), "");
    Vector<uint8_t> bytes{'f', 'o', 'o', 'b'};
    String encoded = Base64Encode(bytes);
    // Three bytes fill the group Zm9v; the one left over becomes Yg plus two padding signs.
    EXPECT_EQ(encoded, "Zm9vYg==");
    EXPECT_EQ(Base64Decode(encoded), bytes);
    EXPECT_TRUE(Base64Decode("abc").empty());
    EXPECT_EQ(LastError(), TAV_ERROR_INVALID_BASE64_STR);
    // The length is right this time, but the exclamation mark is outside the alphabet.
    EXPECT_TRUE(Base64Decode("ab!=").empty());

    ByteBuf copy = ByteBufNewCopy(ApiAllocator(), reinterpret_cast<const uint8_t *>("abc"), 3);
    EXPECT_EQ(ByteCursorToStringView(ByteCursorFromByteBuf(copy)), "abc");
    // The copy owns its memory, so it is released only after the view over it has been compared.
    ByteBufDelete(copy);
    String text("xyz");
    EXPECT_EQ(ByteCursorFromString(text).len, 3u);
    EXPECT_EQ(ByteCursorFromStringView(StringView("ab")).len, 2u);
}

} // namespace
