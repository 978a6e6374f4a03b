// Text at the ODBC boundary.
//
// Inside the driver all text is UTF-8 (std::string). ANSI entry points pass
// bytes that are taken as UTF-8 unchanged; wide entry points pass SQLWCHAR,
// which is wchar_t here: 4 bytes, one UTF-32 code unit.
//
// Text that came from a peer may hold bytes that are not UTF-8. Decoding it
// never fails: each maximal subpart of an ill-formed sequence (the longest
// start of a well-formed sequence, else one byte) reads as one U+FFFD, so
// that a message or a value always reaches the application.
//
//  - ApplicationText brings application text in, whole or not at all: text
//    that cannot be read as Unicode is refused (ThrowUnreadableText), never
//    mended, so that nothing but what the application wrote is ever sent;
//  - FillUserStringBuffer writes text into an application buffer with the
//    ODBC rules for truncation, terminator and reported length (and, with a
//    running offset, piecewise retrieval);
//  - UserBufferVisitor writes an attribute, field or information value of
//    any alternative into an application buffer.
//
// A program's wide text may lie at any address, 4-byte aligned or not
// (through unixODBC, pyodbc's buffers are 2 bytes off a multiple of 4): its
// code units are read and written as bytes (memcpy), never as wchar_t.
//
// All functions are reentrant and touch only the caller's buffers.
#ifndef QUARRY_DRIVER_STRING_CONVERTER_H
#define QUARRY_DRIVER_STRING_CONVERTER_H

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "logger.h"
#include "sql_exception.h"
#include "text_utils.h"

extern const char* const STRING_RIGHT_TRUNC_MESSAGE_;  // "String data, right-truncated"
extern const char* const STRING_RIGHT_TRUNC_CODE_;     // "01004"

// Throws SqlException "Invalid string or buffer length" HY090 (SQL_ERROR).
[[noreturn]] void ThrowInvalidBufferLength();

// Unit in which a wide buffer's length and the reported length are counted.
enum class FillScheme : int { Bytes = 0, Characters = 1 };

// Where an application text comes from: an argument of a call, which a
// driver manager may have converted on its way (iODBC hands a narrow call's
// text to the wide entry point), or a value the program left in its own
// buffer (a parameter's value, bound or sent with SQLPutData), which no
// driver manager converts.
enum class TextOrigin : int { CallArgument = 0, ProgramBuffer = 1 };

// The refusal of an application text that cannot be read as Unicode, `what`
// naming the text ("query text", "connection string"): SqlException HY000
// (SQL_ERROR) "The <what> is not valid in the encoding the driver manager
// passed it in (UTF-8 for narrow text, UTF-32 for wide text). Through iODBC's
// narrow calls the program must run in a UTF-8 locale (setlocale(LC_ALL, "")
// with LANG=C.UTF-8); from pyodbc through unixODBC, set pyodbc's encodings
// (setencoding, setdecoding)."
// The two cures are for the two roads that reach it most. iODBC hands a
// narrow call's text to the wide entry point after converting it with the
// program's locale (mbstowcs); where that locale cannot read a byte (the C
// locale: any byte above 0x7F), the conversion stops there, and from that
// character to its end the text is whatever iODBC's buffer held. pyodbc
// without its encodings set sends 2-byte wide text, which unixODBC passes on
// as it is.
// A text from the program's own buffer (TextOrigin::ProgramBuffer) is judged
// as the program wrote it, which no driver manager converts: "The <what> is
// not UTF-8 (narrow text, SQL_C_CHAR)." or, with `wide`, "The <what> is not
// UTF-32 (wide text, SQL_C_WCHAR)."
[[noreturn]] void ThrowUnreadableText(const char* what, TextOrigin origin = TextOrigin::CallArgument,
                                      bool wide = false);

// Application text to UTF-8. `length` counts bytes (ANSI) or code units
// (wide), or is SQL_NTS. A null pointer or a length <= 0 other than SQL_NTS
// gives "". Narrow text is taken as it is; wide text that holds a surrogate
// or a value above U+10FFFF is refused: ThrowUnreadableText("text").
std::string ConvertToUTF8(const char* text, int64_t length);
std::string ConvertToUTF8(const unsigned char* text, int64_t length);
std::string ConvertToUTF8(const wchar_t* text, int64_t length);

// Text an application hands in (a query, a connection string, a name, an
// attribute or field value) to UTF-8, whole or refused: narrow text must be
// well-formed UTF-8 and is taken as it is, wide text must hold Unicode scalar
// values only. Lengths as ConvertToUTF8's. Throws
// ThrowUnreadableText(what, origin); narrow text is a call's argument.
std::string ApplicationText(const char* text, int64_t length, const char* what);
std::string ApplicationText(const unsigned char* text, int64_t length, const char* what);
std::string ApplicationText(const wchar_t* text, int64_t length, const char* what,
                            TextOrigin origin = TextOrigin::CallArgument);
// The same for a text behind an untyped pointer (an attribute or field
// value): bytes, or wchar_t with `wide`. `length` counts bytes in both cases,
// or is SQL_NTS; any other negative length gives "".
std::string ApplicationText(const void* value, int64_t length, bool wide, const char* what);
// Narrow application text already held whole (a parameter's value gathered
// from its SQLPutData chunks) checked in place, as ApplicationText checks.
void CheckApplicationText(std::string_view text, const char* what, TextOrigin origin);

// UTF-8 to a wide string; ill-formed sequences become U+FFFD.
template <typename CharT>
std::basic_string<CharT> ConvertFromUTF8(const std::string& text);
template <>
std::wstring ConvertFromUTF8<wchar_t>(const std::string& text);

// `text` with each ill-formed sequence replaced by U+FFFD (EF BF BD), as the
// wide decoding reads it; well-formed text comes back unchanged.
std::string ReplaceInvalidUtf8(std::string_view text);

namespace string_converter_detail {
inline uint64_t SatMul(uint64_t a, uint64_t b) {
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
    return a * b;
}
inline uint64_t SatAdd(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}
// Unsigned view of a buffer length (a negative one reads as very large).
template <typename L>
uint64_t Unsigned(L v) {
    if constexpr (std::is_signed_v<L>) {
        return static_cast<uint64_t>(static_cast<int64_t>(v));
    } else {
        return static_cast<uint64_t>(v);
    }
}
// Decodes UTF-8 `text` from code point `first` on, writing at most
// `capacity` code points as wchar_t code units to `out` (may be null; at any
// address, aligned or not: the units are stored as bytes), without an
// intermediate wide string; returns the number of code points of the whole
// text. Each maximal subpart of an ill-formed sequence (overlong forms,
// surrogates, values above U+10FFFF, cut sequences, stray bytes) is one
// U+FFFD.
uint64_t DecodeUtf8Into(std::string_view text, uint64_t first, uint64_t capacity, void* out);
// Writes the terminator at character `at` of `buffer`, which for wide text
// may lie at any address (a program's buffer: pyodbc's, through unixODBC,
// are 2 bytes off a multiple of 4), so that no wchar_t is stored there.
template <typename CharT>
void PutTerminator(CharT* buffer, uint64_t at) {
    if constexpr (sizeof(CharT) == 1) {
        buffer[at] = 0;
    } else {
        const CharT zero = 0;
        std::memcpy(reinterpret_cast<unsigned char*>(buffer) + at * sizeof(CharT), &zero, sizeof zero);
    }
}
// Most characters a text written without a running offset keeps: a length
// pointer of type L reports at most its largest value, in bytes of `unit`
// (the character size, under FillScheme::Bytes) or in characters (unit 1),
// and the text kept must fit, terminator included, in a buffer of that
// largest length.
template <typename L>
constexpr uint64_t KeptCharacters(uint64_t unit) {
    constexpr uint64_t largest = static_cast<uint64_t>(std::numeric_limits<L>::max());
    return largest / unit - 1;
}
}  // namespace string_converter_detail

// Copies `text` into `buffer` (characters of CharT: unsigned char/char bytes
// or wchar_t; ill-formed UTF-8 reaches a wide buffer as U+FFFD; a wide
// buffer may start at any address, since only its bytes are stored).
// Returns SQL_SUCCESS when text and terminator fit, 1 when the text was cut
// short.
// The terminator is written whenever the buffer has room for one character;
// the full length (remaining text) is stored through a non-null `lengthPtr`,
// also when `buffer` is null. A text whose length LenPtrT cannot hold (a
// 40,000-character message into SQLSMALLINT) is first cut to
// KeptCharacters, at a character boundary (CutAtCharacter): the length
// stored is that of the kept text, never negative, and the result is 1 even
// when the kept text fits. `offset`, when given, counts bytes already
// delivered by earlier calls and moves on (piecewise retrieval); the length
// reported is then the bytes copied, or SQL_NO_TOTAL while more remains.
// Throws SqlException HY090 "Invalid string or buffer length" for a non-null
// buffer with a negative length (nothing written).
template <typename CharT, typename LenT, typename LenPtrT>
SQLRETURN FillUserStringBuffer(std::string_view text, CharT* buffer, LenT bufferLength, LenPtrT* lengthPtr,
                               FillScheme scheme, uint64_t* offset = nullptr) {
    using namespace string_converter_detail;
    if constexpr (std::is_signed_v<LenT>) {
        if (buffer != nullptr && bufferLength < 0) {
            ThrowInvalidBufferLength();
        }
    }
    constexpr uint64_t u = sizeof(CharT);
    const uint64_t length = Unsigned(bufferLength);
    const uint64_t capacity = scheme == FillScheme::Characters ? length : length / u;
    // Piecewise reads report at most one buffer's worth; a whole text is cut
    // where its length would not fit the length pointer.
    const uint64_t kept = offset != nullptr ? std::numeric_limits<uint64_t>::max()
                                            : KeptCharacters<LenPtrT>(scheme == FillScheme::Bytes ? u : 1);
    bool cut = false;
    uint64_t total = text.size();
    if constexpr (u != 1) {
        // Wide text is decoded straight into the buffer (this runs for every
        // wide cell of every fetched row); nothing is left to copy below.
        static_assert(std::is_same_v<CharT, wchar_t>, "wide buffers hold wchar_t");
        const uint64_t first = (offset ? *offset : 0) / u;
        total = DecodeUtf8Into(text, first, buffer != nullptr ? std::min(capacity, kept) : 0, buffer);
        if (total > kept) {
            total = kept;
            cut = true;
        }
    } else if (total > kept) {
        total = CutAtCharacter(text, kept);
        cut = true;
    }
    const uint64_t totalBytes = total * u;
    const uint64_t offsetBytes = offset ? std::min(*offset, totalBytes) : 0;
    const uint64_t start = offsetBytes / u;
    const uint64_t remaining = total - start;
    const uint64_t remainingBytes = totalBytes - offsetBytes;
    const uint64_t capacityBytes = SatMul(capacity, u);
    const uint64_t copyBytes = std::min(capacityBytes, remainingBytes);
    if (buffer != nullptr) {
        if constexpr (u == 1) {
            if (copyBytes > 0) std::memcpy(buffer, text.data() + start, copyBytes);
        }
        if (offset != nullptr) {
            uint64_t advance = copyBytes;
            if (SatAdd(offsetBytes, capacityBytes) <= totalBytes) advance = copyBytes >= u ? copyBytes - u : 0;
            *offset = offsetBytes + advance;
        }
    }
    if (lengthPtr != nullptr) {
        if (offset != nullptr) {
            const bool fits = SatAdd(offsetBytes, capacityBytes) > totalBytes && length != 0;
            *lengthPtr = fits ? static_cast<LenPtrT>(copyBytes) : static_cast<LenPtrT>(SQL_NO_TOTAL);
        } else {
            *lengthPtr = static_cast<LenPtrT>(scheme == FillScheme::Bytes ? remaining * u : remaining);
        }
    }
    if (buffer != nullptr) {
        if (remaining < capacity) {
            PutTerminator(buffer, remaining);
        } else if (capacity > 0) {
            PutTerminator(buffer, capacity - 1);
        }
    }
    return cut || SatAdd(remaining, 1) > capacity ? 1 : SQL_SUCCESS;
}

// Writes one value alternative into the application's value pointer and
// length pointer. Fixed-size values ignore the buffer length; with `wide64`
// every integer is widened to 8 bytes. Text goes through
// FillUserStringBuffer (wide with the visitor's scheme, bytes otherwise);
// truncated text is left in the buffer and reported by throwing SqlException
// "01004" "String data, right-truncated" with SQL_SUCCESS_WITH_INFO.
template <typename LenT, typename LenPtrT>
struct UserBufferVisitor {
    void* valuePtr;
    LenT bufferLength;
    LenPtrT* lengthPtr;
    FillScheme scheme;
    bool wide;
    bool wide64;

    UserBufferVisitor(void* value, LenT length, LenPtrT* lengthOut, FillScheme fill, bool wideText,
                      bool widen64 = false)
        : valuePtr(value), bufferLength(length), lengthPtr(lengthOut), scheme(fill), wide(wideText), wide64(widen64) {}

    SQLRETURN operator()(void* p) const { return Fixed(p); }

    template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
    SQLRETURN operator()(T v) const {
        if constexpr (sizeof(T) >= 8) {
            return Fixed(v);
        } else {
            if (wide64) {
                if constexpr (std::is_signed_v<T>) {
                    return Fixed(static_cast<int64_t>(v));
                } else {
                    return Fixed(static_cast<uint64_t>(v));
                }
            }
            return Fixed(v);
        }
    }

    SQLRETURN operator()(const std::string& text) const;

private:
    template <typename T>
    SQLRETURN Fixed(T v) const {
        if (valuePtr != nullptr) std::memcpy(valuePtr, &v, sizeof(T));
        if (lengthPtr != nullptr) *lengthPtr = static_cast<LenPtrT>(sizeof(T));
        return SQL_SUCCESS;
    }
};

// Logs the throw-site line and throws the 01004 truncation warning.
[[noreturn]] void ThrowStringRightTruncation();

template <typename LenT, typename LenPtrT>
SQLRETURN UserBufferVisitor<LenT, LenPtrT>::operator()(const std::string& text) const {
    bool truncated = false;
    if (wide) {
        truncated = FillUserStringBuffer<wchar_t, LenT, LenPtrT>(text, static_cast<wchar_t*>(valuePtr), bufferLength,
                                                                 lengthPtr, scheme) == 1;
    } else {
        truncated = FillUserStringBuffer<char, LenT, LenPtrT>(text, static_cast<char*>(valuePtr), bufferLength,
                                                              lengthPtr, FillScheme::Bytes) == 1;
    }
    if (truncated) ThrowStringRightTruncation();
    return SQL_SUCCESS;
}

#endif
