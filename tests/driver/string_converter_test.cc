#include "string_converter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

TEST(ConvertToUTF8, LengthsAndTerminators) {
    const char embedded[] = {'a', '\0', 'b'};
    EXPECT_EQ(ConvertToUTF8("abc", 0), "");
    EXPECT_EQ(ConvertToUTF8("abc", -1), "");
    EXPECT_EQ(ConvertToUTF8(static_cast<const char*>(nullptr), SQL_NTS), "");
    EXPECT_EQ(ConvertToUTF8("ab\0c", SQL_NTS), "ab");
    EXPECT_EQ(ConvertToUTF8(embedded, 3), std::string(embedded, 3));
    EXPECT_EQ(ConvertToUTF8(L"abc", 2), "ab");
    EXPECT_EQ(ConvertToUTF8(L"a\u00e9\u20ac\U0001F600", SQL_NTS), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(ConvertToUTF8(static_cast<const wchar_t*>(nullptr), 5), "");
}

TEST(ConvertToUTF8, RejectsCodeUnitsThatAreNoScalarValues) {
    for (wchar_t bad : {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDFFF), static_cast<wchar_t>(0x110000)}) {
        const wchar_t text[] = {L'a', bad, 0};
        try {
            ConvertToUTF8(text, SQL_NTS);
            FAIL() << "accepted " << static_cast<long>(bad);
        } catch (const std::range_error& e) {
            EXPECT_STREQ(e.what(), "wstring_convert: to_bytes error");
        }
    }
}

TEST(ConvertFromUTF8, RoundTripAndInvalidInput) {
    EXPECT_EQ(ConvertFromUTF8<wchar_t>("a\xC3\xA9\xF0\x9F\x98\x80"), std::wstring(L"a\u00e9\U0001F600"));
    // Longer texts whose ASCII words end in a multi-byte character, or in a
    // cut one, decode (or fail) as a whole.
    EXPECT_EQ(ConvertFromUTF8<wchar_t>("abcdefghij\xC3\xA9"), std::wstring(L"abcdefghij\u00e9"));
    EXPECT_EQ(ConvertFromUTF8<wchar_t>("abcdefgh"), std::wstring(L"abcdefgh"));
    EXPECT_THROW(ConvertFromUTF8<wchar_t>("abcdefghijklmnop\xE2\x82"), std::range_error);
    // Truncated sequence, stray continuation byte, overlong form, encoded surrogate.
    for (const char* bad : {"a\xC3", "\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
        EXPECT_THROW(ConvertFromUTF8<wchar_t>(bad), std::range_error) << bad;
    }
}

struct FillCase {
    const char* name;
    int bufferChars;  // size of the array handed in (wchar_t units)
    short bufferLength;
    FillScheme scheme;
    std::wstring expectText;
    short expectLength;
    SQLRETURN expectRc;
};

TEST(FillUserStringBuffer, WideBuffersByScheme) {
    const std::vector<FillCase> cases = {
        {"8 bytes holds one char", 8, 8, FillScheme::Bytes, L"a", 12, 1},
        {"4 chars holds all", 8, 4, FillScheme::Characters, L"abc", 3, 0},
        {"3 chars cuts one", 8, 3, FillScheme::Characters, L"ab", 3, 1},
        {"16 bytes holds all", 8, 16, FillScheme::Bytes, L"abc", 12, 0},
    };
    for (const auto& c : cases) {
        std::vector<wchar_t> buffer(static_cast<size_t>(c.bufferChars), L'#');
        short length = 0;
        SQLRETURN rc =
            FillUserStringBuffer<wchar_t, short, short>("abc", buffer.data(), c.bufferLength, &length, c.scheme);
        EXPECT_EQ(rc, c.expectRc) << c.name;
        EXPECT_EQ(std::wstring(buffer.data()), c.expectText) << c.name;
        EXPECT_EQ(length, c.expectLength) << c.name;
    }
}

TEST(FillUserStringBuffer, NullAndNegativeBuffers) {
    short length = 0;
    EXPECT_EQ((FillUserStringBuffer<unsigned char, short, short>("hello", nullptr, 0, &length, FillScheme::Characters)),
              1);
    EXPECT_EQ(length, 5);
    EXPECT_EQ(
        (FillUserStringBuffer<unsigned char, short, short>("hello", nullptr, -1, &length, FillScheme::Characters)), 0);
    unsigned char buffer[4] = {'x', 'x', 'x', 'x'};
    length = 77;
    try {
        FillUserStringBuffer<unsigned char, short, short>("hello", buffer, -1, &length, FillScheme::Characters);
        FAIL();
    } catch (const SqlException& e) {
        EXPECT_EQ(e.getSqlState(), "HY090");
        EXPECT_STREQ(e.what(), "Invalid string or buffer length");
        EXPECT_EQ(e.getReturnCode(), SQL_ERROR);
    }
    EXPECT_EQ(length, 77);
    EXPECT_EQ(buffer[0], 'x');
}

TEST(FillUserStringBuffer, PiecewiseWithRunningOffset) {
    const std::string text = "0123456789";
    uint64_t offset = 0;
    const char* expected[] = {"012", "345", "678", "9"};
    const long lengths[] = {SQL_NO_TOTAL, SQL_NO_TOTAL, SQL_NO_TOTAL, 1};
    const uint64_t offsets[] = {3, 6, 9, 10};
    for (int i = 0; i < 4; ++i) {
        unsigned char buffer[4];
        long length = 0;
        SQLRETURN rc =
            FillUserStringBuffer<unsigned char, long, long>(text, buffer, 4, &length, FillScheme::Bytes, &offset);
        EXPECT_EQ(rc, i < 3 ? 1 : 0) << i;
        EXPECT_STREQ(reinterpret_cast<char*>(buffer), expected[i]) << i;
        EXPECT_EQ(length, lengths[i]) << i;
        EXPECT_EQ(offset, offsets[i]) << i;
    }
}

TEST(UserBufferVisitor, FixedSizeValues) {
    unsigned char out[8];
    int length = 0;
    UserBufferVisitor<int, int> plain(out, 0, &length, FillScheme::Bytes, false);
    std::memset(out, 0xAA, sizeof(out));
    EXPECT_EQ(plain(static_cast<uint32_t>(7)), SQL_SUCCESS);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(out[4], 0xAA);

    short slength = 0;
    int64_t wide = 0;
    UserBufferVisitor<short, short> widened(&wide, 0, &slength, FillScheme::Bytes, false, true);
    EXPECT_EQ(widened(static_cast<int16_t>(-1)), SQL_SUCCESS);
    EXPECT_EQ(wide, -1);
    EXPECT_EQ(slength, 8);
    EXPECT_EQ(widened(static_cast<uint16_t>(0xFFFF)), SQL_SUCCESS);
    EXPECT_EQ(wide, 0xFFFF);

    UserBufferVisitor<int, int> nullValue(nullptr, 0, &length, FillScheme::Bytes, false);
    EXPECT_EQ(nullValue(static_cast<void*>(out)), SQL_SUCCESS);
    EXPECT_EQ(length, 8);
}

TEST(UserBufferVisitor, TextTruncationIsAWarning) {
    char narrow[4];
    int length = 0;
    UserBufferVisitor<int, int> bytes(narrow, 4, &length, FillScheme::Bytes, false);
    try {
        bytes(std::string("hello"));
        FAIL();
    } catch (const SqlException& e) {
        EXPECT_EQ(e.getSqlState(), "01004");
        EXPECT_STREQ(e.what(), "String data, right-truncated");
        EXPECT_EQ(e.getReturnCode(), SQL_SUCCESS_WITH_INFO);
    }
    EXPECT_STREQ(narrow, "hel");
    EXPECT_EQ(length, 5);

    wchar_t wide[8];
    short slength = 0;
    UserBufferVisitor<short, short> wideText(wide, sizeof(wide), &slength, FillScheme::Bytes, true);
    EXPECT_EQ(wideText(std::string("abc")), SQL_SUCCESS);
    EXPECT_EQ(std::wstring(wide), L"abc");
    EXPECT_EQ(slength, 12);
    UserBufferVisitor<short, short> nullText(nullptr, 0, &slength, FillScheme::Bytes, true);
    EXPECT_THROW(nullText(std::string("abc")), SqlException);
    EXPECT_EQ(slength, 12);
}

}  // namespace
