#include "string_converter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

#include "text_utils.h"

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

// The message of a refused text, named as the refusing call names it.
std::string Refusal(const char* what, const std::function<void()>& call) {
    try {
        call();
    } catch (const SqlException& e) {
        EXPECT_EQ(e.getSqlState(), "HY000");
        EXPECT_EQ(e.getReturnCode(), SQL_ERROR);
        return e.what();
    }
    ADD_FAILURE() << what << ": accepted";
    return "";
}

TEST(ConvertToUTF8, RejectsCodeUnitsThatAreNoScalarValues) {
    for (wchar_t bad : {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDFFF), static_cast<wchar_t>(0x110000)}) {
        const wchar_t text[] = {L'a', bad, 0};
        EXPECT_EQ(Refusal("wide", [&] { ConvertToUTF8(text, SQL_NTS); }),
                  "The text is not valid in the encoding the driver manager passed it in (UTF-8 for narrow text, "
                  "UTF-32 for wide text). Through iODBC's narrow calls the program must run in a UTF-8 locale "
                  "(setlocale(LC_ALL, \"\") with LANG=C.UTF-8); from pyodbc through unixODBC, set pyodbc's "
                  "encodings (setencoding, setdecoding).")
            << static_cast<long>(bad);
    }
}

// Application text is taken whole or refused, never mended: narrow text as well-formed UTF-8, wide
// text as Unicode scalar values. The wide refusals include what iODBC hands on from a narrow text that
// the program's locale could not read: its buffer's tail as it found it (the sanitizer's fill
// 0xbebebebe, four bytes of an earlier narrow text).
TEST(ApplicationText, TakesUnicodeWholeAndRefusesTheRest) {
    const std::string narrow =
        "SELECT 'Gr\xC3\xBC\xC3\x9F"
        "e, \xE4\xB8\xAD\xE6\x96\x87' AS \xC3\xBC \xF4\x8F\xBF\xBF";
    EXPECT_EQ(ApplicationText(narrow.c_str(), SQL_NTS, "query text"), narrow);
    EXPECT_EQ(ApplicationText(L"SELECT 'Gr\u00fc\u00dfe, \u4e2d\u6587' AS \u00fc \U0010FFFF", SQL_NTS, "query text"),
              narrow);
    EXPECT_EQ(ApplicationText(static_cast<const void*>(L"cat\u00e9"), 4 * sizeof(wchar_t), true, "catalog name"),
              "cat\xC3\xA9");

    const char* const badNarrow[] = {
        "SELECT 'caf\xE9' AS x",  // Latin-1
        "a\xC3",                  // cut at the end
        "\x80",                   // stray continuation byte
        "\xC0\xAF",               // overlong
        "\xED\xA0\x80",           // encoded surrogate
        "\xF4\x90\x80\x80",       // above U+10FFFF
    };
    for (const char* text : badNarrow) {
        EXPECT_NE(Refusal(text, [&] { ApplicationText(text, SQL_NTS, "query text"); }), "") << text;
        EXPECT_NE(Refusal(text, [&] { ApplicationText(static_cast<const void*>(text), SQL_NTS, false, "x"); }), "");
    }
    const wchar_t badWide[][4] = {{L'a', static_cast<wchar_t>(0xD800)},
                                  {static_cast<wchar_t>(0xDFFF)},
                                  {static_cast<wchar_t>(0x110000)},
                                  {L'a', L'b', static_cast<wchar_t>(0xbebebebe)},
                                  {static_cast<wchar_t>(0x6f726620)}};
    for (const auto& text : badWide) {
        EXPECT_NE(Refusal("wide", [&] { ApplicationText(text, SQL_NTS, "query text"); }), "");
    }
    EXPECT_EQ(Refusal("connection string", [] { ApplicationText("DSN=caf\xE9", SQL_NTS, "connection string"); }),
              "The connection string is not valid in the encoding the driver manager passed it in (UTF-8 for narrow "
              "text, UTF-32 for wide text). Through iODBC's narrow calls the program must run in a UTF-8 locale "
              "(setlocale(LC_ALL, \"\") with LANG=C.UTF-8); from pyodbc through unixODBC, set pyodbc's encodings "
              "(setencoding, setdecoding).");
}

// A value from the program's own buffer is refused for what it is, in the encoding its C type asks
// for, with no advice about a driver manager's conversion or a locale: none of them touched it.
TEST(ApplicationText, AProgramsOwnValueIsRefusedInTheEncodingOfItsCType) {
    const wchar_t surrogate[] = {L'c', static_cast<wchar_t>(0xDC00), 0};
    EXPECT_EQ(Refusal("wide value",
                      [&] { ApplicationText(surrogate, SQL_NTS, "value of parameter 3", TextOrigin::ProgramBuffer); }),
              "The value of parameter 3 is not UTF-32 (wide text, SQL_C_WCHAR).");
    EXPECT_EQ(Refusal("narrow value",
                      [] { CheckApplicationText("caf\xE9", "value of parameter 3", TextOrigin::ProgramBuffer); }),
              "The value of parameter 3 is not UTF-8 (narrow text, SQL_C_CHAR).");
}

// Wide text from a program at an address 2 bytes off a multiple of 4 (pyodbc's buffers through
// unixODBC) is read as it is read anywhere else: terminated or counted, through each entry, and
// refused for a code unit that is no scalar value. Under UndefinedBehaviorSanitizer (the test build)
// a load of a wchar_t there stops the program.
TEST(ApplicationText, ReadsWideTextAtAnOddAddress) {
    const auto atOddAddress = [](unsigned char* storage, const std::wstring& text) {
        std::memcpy(storage + 2, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
        return reinterpret_cast<const wchar_t*>(storage + 2);
    };
    alignas(8) unsigned char storage[128];
    const wchar_t* text = atOddAddress(storage, L"SELECT 'Gr\u00fc\u00dfe' AS \U0001F600");
    const std::string expected =
        "SELECT 'Gr\xC3\xBC\xC3\x9F"
        "e' AS \xF0\x9F\x98\x80";
    EXPECT_EQ(ApplicationText(text, SQL_NTS, "query text"), expected);
    EXPECT_EQ(ApplicationText(text, 6, "query text"), "SELECT");
    EXPECT_EQ(ApplicationText(static_cast<const void*>(text), 6 * sizeof(wchar_t), true, "catalog name"), "SELECT");
    EXPECT_EQ(ConvertToUTF8(text, SQL_NTS), expected);
    const wchar_t* bad = atOddAddress(storage, std::wstring{L'a', static_cast<wchar_t>(0xD800)});
    EXPECT_EQ(Refusal("wide value",
                      [&] { ApplicationText(bad, SQL_NTS, "value of parameter 1", TextOrigin::ProgramBuffer); }),
              "The value of parameter 1 is not UTF-32 (wide text, SQL_C_WCHAR).");
}

TEST(ConvertFromUTF8, RoundTripAndIllFormedInput) {
    EXPECT_EQ(ConvertFromUTF8<wchar_t>("a\xC3\xA9\xF0\x9F\x98\x80"), std::wstring(L"a\u00e9\U0001F600"));
    // Longer texts whose ASCII words end in a multi-byte character, or in a
    // cut one, decode as a whole.
    EXPECT_EQ(ConvertFromUTF8<wchar_t>("abcdefghij\xC3\xA9"), std::wstring(L"abcdefghij\u00e9"));
    EXPECT_EQ(ConvertFromUTF8<wchar_t>("abcdefgh"), std::wstring(L"abcdefgh"));
    EXPECT_EQ(ConvertFromUTF8<wchar_t>("abcdefghijklmnop\xE2\x82"), std::wstring(L"abcdefghijklmnop\uFFFD"));
    // One U+FFFD for each maximal subpart: the longest start of a well-formed
    // sequence, else one byte (the first row is the Unicode Standard's own
    // example, chapter 3, "U+FFFD Substitution of Maximal Subparts").
    const struct {
        const char* bytes;
        const wchar_t* text;
    } cases[] = {
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", L"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
        {"a\xC3", L"a\uFFFD"},                              // cut two-byte sequence
        {"\x80", L"\uFFFD"},                                // stray continuation byte
        {"\xC0\xAF", L"\uFFFD\uFFFD"},                      // overlong form: C0 never starts one
        {"\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD"},            // overlong three-byte form
        {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
        {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xF0\x9F\x98x", L"\uFFFDx"},                      // cut four-byte sequence
        {"\xff\xfe error", L"\uFFFD\uFFFD error"},          // bytes that start nothing
        {"\xEF\xBF\xBD", L"\uFFFD"},                        // a real U+FFFD stays one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(ConvertFromUTF8<wchar_t>(c.bytes), std::wstring(c.text));
        // The narrow form carries the same characters, as UTF-8.
        EXPECT_EQ(ReplaceInvalidUtf8(c.bytes), ConvertToUTF8(c.text, SQL_NTS));
        // Into a wide buffer: whole, with its length in characters.
        wchar_t buffer[32];
        short length = 0;
        EXPECT_EQ((FillUserStringBuffer<wchar_t, short, short>(c.bytes, buffer, 32, &length, FillScheme::Characters)),
                  SQL_SUCCESS);
        EXPECT_EQ(std::wstring(buffer), c.text);
        EXPECT_EQ(static_cast<size_t>(length), std::wcslen(c.text));
    }
    EXPECT_EQ(ReplaceInvalidUtf8("plain \xC3\xA9"), "plain \xC3\xA9");
}

// The standard's definition of a well-formed character, read from the bits (no table): a lead
// 0xxxxxxx, 110xxxxx, 1110xxxx or 11110xxx, its continuation bytes 10xxxxxx, a value no shorter
// form holds, no surrogate, nothing above U+10FFFF. The bytes of the character at text[0] (0 when
// none starts there) and its value.
size_t StandardCharacterAt(const std::string& text, char32_t& value) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(0);
    const size_t length = lead < 0x80             ? 1
                          : (lead & 0xE0) == 0xC0 ? 2
                          : (lead & 0xF0) == 0xE0 ? 3
                          : (lead & 0xF8) == 0xF0 ? 4
                                                  : 0;
    if (length == 0 || text.size() < length) return 0;
    value = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(k) & 0x3F);
    }
    static const char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kShortest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    return length;
}

std::string Hex(const std::string& text) {
    std::string out;
    char byte[4];
    for (const char c : text) {
        std::snprintf(byte, sizeof byte, "%02X ", static_cast<unsigned char>(c));
        out += byte;
    }
    return out;
}

// The driver's decoder (DecodeUtf8Sequence, behind ConvertFromUTF8 and ReplaceInvalidUtf8) and the
// log's character test (Utf8CharacterAt) read one table; both must say what the standard says, on
// every text of one to four bytes drawn from the byte classes the rule tells apart (both ends of
// each: ASCII, the continuation ranges 80..8F, 90..9F, A0..BF, C0, C1, the leads C2..DF, E0, E1..EC,
// ED, EE..EF, F0, F1..F3, F4, and F5..FF), and on every two-byte text.
TEST(Utf8WellFormedness, TheWideDecoderAndTheLogsCharacterTestFollowTheStandard) {
    const unsigned char classes[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                     0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
    std::vector<std::string> texts;
    for (int a = 0; a < 256; ++a) {
        texts.push_back(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b) texts.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
    for (const unsigned char a : classes) {
        for (const unsigned char b : classes) {
            for (const unsigned char c : classes) {
                const std::string three = {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
                texts.push_back(three);
                for (const unsigned char d : classes) texts.push_back(three + static_cast<char>(d));
            }
        }
    }
    std::vector<std::string> wrong;
    size_t wellFormed = 0;
    for (const std::string& text : texts) {
        // The standard's reading of the whole text: its characters, or none when it is ill-formed.
        std::wstring standard;
        bool whole = true;
        for (size_t at = 0; at < text.size() && whole;) {
            char32_t value = 0;
            const size_t length = StandardCharacterAt(text.substr(at), value);
            whole = length != 0;
            standard += static_cast<wchar_t>(value);
            at += length;
        }
        char32_t first = 0;
        const size_t length = StandardCharacterAt(text, first);
        if (Utf8CharacterAt(text, 0) != length) wrong.push_back("Utf8CharacterAt " + Hex(text));
        if ((ReplaceInvalidUtf8(text) == text) != whole) wrong.push_back("ReplaceInvalidUtf8 " + Hex(text));
        const std::wstring wide = ConvertFromUTF8<wchar_t>(text);
        if (whole ? wide != standard : wide.find(L'\uFFFD') == std::wstring::npos) {
            wrong.push_back("ConvertFromUTF8 " + Hex(text));
        }
        wellFormed += whole;
    }
    EXPECT_EQ(texts.size(), 65792u + 24u * 24u * 24u * 25u);
    EXPECT_GT(wellFormed, 1000u);  // the texts hold characters of every length
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " texts read otherwise, the first: " << wrong.front();
}

// A text longer than a 16-bit length can report is cut, at a character
// boundary, to what the largest buffer holds with its terminator: the length
// reported is that of the text kept, never negative, and the call says
// "truncated" even when the buffer held all that was kept.
TEST(FillUserStringBuffer, TextLongerThanAShortLengthIsCutToFit) {
    // 39,999 characters: "é" (2 bytes) after 32,765 ASCII ones, so that the
    // narrow cut at 32,766 bytes falls inside it.
    std::string text(32765, 'm');
    text += "\xC3\xA9";
    text.append(39999 - 32766, 'n');
    ASSERT_EQ(ConvertFromUTF8<wchar_t>(text).size(), 39999u);

    struct Case {
        const char* name;
        bool wide;
        FillScheme scheme;
        short bufferLength;
        short expectLength;  // in the scheme's unit
        size_t expectKept;   // characters (wide) or bytes (narrow) in the buffer
    };
    const Case cases[] = {
        {"narrow, largest buffer", false, FillScheme::Characters, 32767, 32765, 32765},
        {"narrow, short buffer", false, FillScheme::Characters, 100, 32765, 99},
        {"wide characters, largest buffer", true, FillScheme::Characters, 32767, 32766, 32766},
        {"wide characters, short buffer", true, FillScheme::Characters, 100, 32766, 99},
        {"wide bytes, largest buffer", true, FillScheme::Bytes, 32767, 32760, 8190},
        {"wide bytes, short buffer", true, FillScheme::Bytes, 400, 32760, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        short length = -1;
        SQLRETURN rc;
        size_t kept;
        if (c.wide) {
            std::vector<wchar_t> buffer(40000, L'#');
            rc = FillUserStringBuffer<wchar_t, short, short>(text, buffer.data(), c.bufferLength, &length, c.scheme);
            kept = std::wcslen(buffer.data());
            EXPECT_EQ(std::wstring(buffer.data()), ConvertFromUTF8<wchar_t>(text).substr(0, kept));
        } else {
            std::vector<unsigned char> buffer(40000, '#');
            rc = FillUserStringBuffer<unsigned char, short, short>(text, buffer.data(), c.bufferLength, &length,
                                                                   c.scheme);
            kept = std::strlen(reinterpret_cast<char*>(buffer.data()));
            EXPECT_EQ(text.compare(0, kept, reinterpret_cast<char*>(buffer.data())), 0);
        }
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(length, c.expectLength);
        EXPECT_EQ(kept, c.expectKept);
        // Asked without a buffer, the same length.
        short probe = -1;
        if (c.wide) {
            FillUserStringBuffer<wchar_t, short, short>(text, static_cast<wchar_t*>(nullptr), 0, &probe, c.scheme);
        } else {
            FillUserStringBuffer<unsigned char, short, short>(text, static_cast<unsigned char*>(nullptr), 0, &probe,
                                                              c.scheme);
        }
        EXPECT_EQ(probe, c.expectLength);
    }

    // A length type that can report it keeps the whole text.
    std::vector<unsigned char> narrow(text.size() + 1);
    int length = 0;
    EXPECT_EQ((FillUserStringBuffer<unsigned char, int, int>(text, narrow.data(), static_cast<int>(narrow.size()),
                                                             &length, FillScheme::Characters)),
              SQL_SUCCESS);
    EXPECT_EQ(static_cast<size_t>(length), text.size());

    // The byte road of the visitor (SQLGetDiagField, SQLGetInfo) cuts the same way.
    std::vector<char> field(32767);
    short fieldLength = -1;
    UserBufferVisitor<short, short> bytes(field.data(), 32767, &fieldLength, FillScheme::Bytes, false);
    EXPECT_THROW(bytes(text), SqlException);
    EXPECT_EQ(fieldLength, 32765);
    EXPECT_EQ(std::strlen(field.data()), 32765u);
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

// A program's wide buffer may start at any address: through unixODBC, pyodbc's lie 2 bytes off a
// multiple of 4. Each road of the wide writer (a whole ASCII text eight characters at a time, a
// short one, one decoded from multi-byte characters, one cut short, a piece of a piecewise read)
// writes its code units and terminator there, and touches no byte before or after them. Under
// UndefinedBehaviorSanitizer (the test build) a store of a wchar_t there stops the program.
TEST(FillUserStringBuffer, WideTextAtAnOddAddress) {
    struct Case {
        const char* name;
        std::string text;
        short bufferBytes;
        uint64_t offset;  // bytes already read (piecewise), or none
        std::wstring expectText;
        SQLRETURN expectRc;
    };
    const uint64_t kWhole = ~uint64_t{0};
    const Case cases[] = {
        {"whole ASCII", "SELECT name FROM t", 80, kWhole, L"SELECT name FROM t", SQL_SUCCESS},
        {"short ASCII", "abc", 80, kWhole, L"abc", SQL_SUCCESS},
        {"multi-byte",
         "Gr\xC3\xBC\xC3\x9F"
         "e aus \xE4\xB8\xAD\xE6\x96\x87, ASCII after",
         160, kWhole, L"Gr\u00fc\u00dfe aus \u4e2d\u6587, ASCII after", SQL_SUCCESS},
        {"cut", "0123456789abcdef0123", 48, kWhole, L"0123456789a", 1},
        {"piece", "0123456789abcdef0123", 48, 8, L"23456789abc", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        alignas(8) unsigned char storage[200];
        std::memset(storage, 0xA5, sizeof storage);
        auto* const buffer = reinterpret_cast<wchar_t*>(storage + 2);
        uint64_t offset = c.offset;
        long length = 0;
        EXPECT_EQ((FillUserStringBuffer<wchar_t, short, long>(c.text, buffer, c.bufferBytes, &length, FillScheme::Bytes,
                                                              c.offset == kWhole ? nullptr : &offset)),
                  c.expectRc);
        // Read back through an aligned copy.
        std::wstring written(c.expectText.size() + 1, L'#');
        std::memcpy(&written[0], storage + 2, written.size() * sizeof(wchar_t));
        EXPECT_EQ(written, c.expectText + L'\0');
        EXPECT_EQ(storage[0], 0xA5);
        EXPECT_EQ(storage[1], 0xA5);
        EXPECT_EQ(storage[2 + written.size() * sizeof(wchar_t)], 0xA5);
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
