// Copying UTF-8 text into an application's narrow (UTF-8) or wide (UTF-32
// wchar_t) character buffer with the ODBC rules for truncation, terminator,
// reported length and the read position of piecewise retrieval.
//
// Pure functions of their arguments; safe on any thread.
#ifndef QUARRY_DRIVER_CONVERSION_STRING_BUFFER_H
#define QUARRY_DRIVER_CONVERSION_STRING_BUFFER_H

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "sql_exception.h"

// How a wide buffer's length and the reported length are counted.
enum class FillScheme : int {
    Bytes = 0,       // bytes; the conversion engine always uses this
    Characters = 1,  // wide characters; string arguments of the entry points
};

namespace conversion_utf {

// Decodes one UTF-8 sequence at `p` (before `end`) into `cp`; returns the
// number of bytes consumed, or 0 for an invalid sequence (overlong forms,
// surrogates, values above U+10FFFF and truncated sequences are invalid).
inline std::size_t DecodeOne(const unsigned char* p, const unsigned char* end, char32_t& cp) {
    const unsigned char b0 = p[0];
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t n;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2; cp = b0 & 0x1F; min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3; cp = b0 & 0x0F; min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4; cp = b0 & 0x07; min = 0x10000;
    } else {
        return 0;
    }
    if (static_cast<std::size_t>(end - p) < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

[[noreturn]] inline void ThrowDecodeError() {
    throw std::range_error("wstring_convert: from_bytes error");
}

// Number of code points of a UTF-8 text; throws std::range_error for text
// that is not valid UTF-8.
inline std::size_t CountCodePoints(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    std::size_t count = 0;
    while (p < end) {
        if (*p < 0x80) {
            ++p;
        } else {
            char32_t cp;
            const std::size_t n = DecodeOne(p, end, cp);
            if (n == 0) ThrowDecodeError();
            p += n;
        }
        ++count;
    }
    return count;
}

// Writes `count` code points of valid UTF-8 `text`, starting at code point
// `first`, into `out`.
inline void DecodeRange(const std::string& text, std::size_t first, std::size_t count, wchar_t* out) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    char32_t cp;
    for (std::size_t i = 0; i < first && p < end; ++i) p += (*p < 0x80) ? 1 : DecodeOne(p, end, cp);
    for (std::size_t i = 0; i < count && p < end; ++i) {
        if (*p < 0x80) {
            out[i] = static_cast<wchar_t>(*p++);
        } else {
            p += DecodeOne(p, end, cp);
            out[i] = static_cast<wchar_t>(cp);
        }
    }
}

// UTF-8 form of `count` wide characters; throws std::range_error
// "wstring_convert: to_bytes error" for a unit that is no Unicode scalar value.
std::string EncodeUtf8(const wchar_t* text, std::size_t count);

}  // namespace conversion_utf

// Copies `text` into `buffer` (may be null) of `buffer_length` units and
// reports the length through `indicator` (may be null). With `position`
// (bytes of output already delivered) the copy starts there and the position
// advances; the character that the terminator replaces is delivered again by
// the next call. Returns 1 when the output was truncated, else 0. Throws
// SqlException "HY090" for a non-null buffer with a negative length, and
// std::range_error for text that is not valid UTF-8 (wide buffers).
template <typename CharT, typename LengthT, typename IndicatorT>
SQLRETURN FillUserStringBuffer(const std::string& text, CharT* buffer, LengthT buffer_length,
                               IndicatorT* indicator, FillScheme scheme,
                               std::uint64_t* position = nullptr) {
    static_assert(sizeof(CharT) == 1 || sizeof(CharT) == 4, "bytes or UTF-32 units");
    if constexpr (std::is_signed_v<LengthT>) {
        if (buffer != nullptr && buffer_length < 0) {
            throw SqlException("Invalid string or buffer length", "HY090", SQL_ERROR);
        }
    }
    const std::uint64_t length = static_cast<std::uint64_t>(static_cast<std::int64_t>(buffer_length));
    const std::uint64_t start = position ? *position : 0;
    if constexpr (sizeof(CharT) == 1) {
        (void)scheme;
        const std::uint64_t total = text.size();
        const std::uint64_t remainder = start < total ? total - start : 0;
        const std::uint64_t copy = remainder < length ? remainder : length;
        const bool fits = remainder < length;
        if (buffer != nullptr) {
            if (copy != 0) std::memcpy(buffer, text.data() + start, copy);
            if (position && length != 0) *position = start + copy - (fits ? 0 : 1);
            if (fits) {
                buffer[remainder] = 0;
            } else if (length != 0) {
                buffer[length - 1] = 0;
            }
        }
        if (indicator) {
            if (position) {
                *indicator = static_cast<IndicatorT>((fits && length != 0) ? static_cast<std::int64_t>(copy)
                                                                            : SQL_NO_TOTAL);
            } else {
                *indicator = static_cast<IndicatorT>(remainder);
            }
        }
        return (remainder + 1 > length) ? 1 : 0;
    } else {
        const std::uint64_t chars = conversion_utf::CountCodePoints(text);
        const std::uint64_t first = start / 4;
        const std::uint64_t remainder_chars = first < chars ? chars - first : 0;
        const std::uint64_t remainder_bytes = 4 * chars > start ? 4 * chars - start : 0;
        const std::uint64_t capacity = (scheme == FillScheme::Characters) ? length : length / 4;
        const std::uint64_t capacity_bytes =
            capacity > std::numeric_limits<std::uint64_t>::max() / 4 ? std::numeric_limits<std::uint64_t>::max()
                                                                      : capacity * 4;
        const std::uint64_t copy_bytes = capacity_bytes < remainder_bytes ? capacity_bytes : remainder_bytes;
        const bool fits = remainder_chars < capacity;
        if (buffer != nullptr) {
            conversion_utf::DecodeRange(text, first, copy_bytes / 4, reinterpret_cast<wchar_t*>(buffer));
            if (position && capacity != 0) *position = start + copy_bytes - (fits ? 0 : 4);
            if (fits) {
                buffer[remainder_chars] = 0;
            } else if (capacity != 0) {
                buffer[capacity - 1] = 0;
            }
        }
        if (indicator) {
            if (position) {
                *indicator = static_cast<IndicatorT>((fits && length != 0) ? static_cast<std::int64_t>(copy_bytes)
                                                                            : SQL_NO_TOTAL);
            } else {
                *indicator = static_cast<IndicatorT>(scheme == FillScheme::Characters ? remainder_chars
                                                                                      : remainder_bytes);
            }
        }
        return (remainder_chars + 1 > capacity) ? 1 : 0;
    }
}

#endif
