#include "string_converter.h"

#include <cstring>
#include <limits>

#include "text_utils.h"

const char* const STRING_RIGHT_TRUNC_MESSAGE_ = "String data, right-truncated";
const char* const STRING_RIGHT_TRUNC_CODE_ = "01004";

namespace {

bool IsScalarValue(uint32_t c) {
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// A program's wide buffer may start at any address (through unixODBC,
// pyodbc's lie 2 bytes off a multiple of 4), so its code units are stored
// as bytes, each through a memcpy of its own: the compilers make of it the
// same stores (vector ones where eight are widened together) as of a
// wchar_t's. (A block widened on the stack and copied out in one memcpy
// costs gcc a store-to-load stall per eight characters, the wide cell
// read twice as slow.)
constexpr std::size_t kUnit = sizeof(wchar_t);

void StoreUnit(unsigned char* at, wchar_t unit) {
    std::memcpy(at, &unit, kUnit);
}

// Stores the eight bytes at `in` (ASCII, or one code point each) as eight
// code units at `out`.
void StoreWidened8(const unsigned char* in, unsigned char* out) {
    for (std::size_t j = 0; j < 8; ++j) StoreUnit(out + j * kUnit, static_cast<wchar_t>(in[j]));
}

void Widen(const unsigned char* __restrict in, std::uint64_t count, unsigned char* __restrict out) {
    for (std::uint64_t i = 0; i < count; ++i) StoreUnit(out + i * kUnit, static_cast<wchar_t>(in[i]));
}

// For `size` >= 8: widens the bytes into `out` when all of them are ASCII
// and returns true; false as soon as one is not (the caller then decodes
// the text again from the start).
bool WidenAscii(const unsigned char* in, std::size_t size, unsigned char* out) {
    auto widen8 = [&](std::size_t at) {
        std::uint64_t word;
        std::memcpy(&word, in + at, 8);
        if ((word & 0x8080808080808080ULL) != 0) return false;
        StoreWidened8(in + at, out + at * kUnit);
        return true;
    };
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        if (!widen8(i)) return false;
    }
    return i == size || widen8(size - 8);
}

bool IsAscii(const unsigned char* p, std::size_t size) {
    std::size_t i = 0;
    std::uint64_t bits = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        bits |= word;
    }
    for (; i < size; ++i) bits |= p[i];
    return (bits & 0x8080808080808080ULL) == 0;
}

}  // namespace

namespace string_converter_detail {

std::uint64_t DecodeUtf8Into(std::string_view text, std::uint64_t first, std::uint64_t capacity, void* buffer) {
    auto* const out = static_cast<unsigned char*>(buffer);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    if (first == 0 && out != nullptr && capacity >= text.size() && text.size() >= 8) {
        // The usual case, a whole value that fits: widen eight bytes at a
        // time while they are ASCII, the last eight overlapping the rest.
        if (WidenAscii(p, text.size(), out)) return text.size();
    } else if (IsAscii(p, text.size())) {
        // One code point per byte: a plain widening copy.
        const std::uint64_t total = text.size();
        if (out != nullptr && first < total) {
            const std::uint64_t count = std::min(capacity, total - first);
            Widen(p + first, count, out);
        }
        return total;
    }
    std::uint64_t index = 0;
    // Each stage handles one run of code points: skipped, written, counted.
    // Eight ASCII bytes at a time where the run allows it.
    auto run = [&](std::uint64_t limit, unsigned char* target) {
        while (p < end && index < limit) {
            if (end - p >= 8 && limit - index >= 8) {
                std::uint64_t word;
                std::memcpy(&word, p, 8);
                if ((word & 0x8080808080808080ULL) == 0) {
                    if (target != nullptr) {
                        StoreWidened8(p, target);
                        target += 8 * kUnit;
                    }
                    p += 8;
                    index += 8;
                    continue;
                }
            }
            char32_t code_point = *p;
            if (code_point < 0x80) {
                ++p;
            } else {
                p += DecodeUtf8Sequence(p, end, code_point);
            }
            if (target != nullptr) {
                StoreUnit(target, static_cast<wchar_t>(code_point));
                target += kUnit;
            }
            ++index;
        }
    };
    const std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
    run(first, nullptr);
    if (out != nullptr && capacity != 0) run(first + std::min(capacity, unlimited - first), out);
    run(unlimited, nullptr);
    return index;
}

}  // namespace string_converter_detail

std::string ReplaceInvalidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    if (IsAscii(p, text.size())) return std::string(text);
    std::string out;
    out.reserve(text.size());
    while (p < end) {
        if (*p < 0x80) {
            out += static_cast<char>(*p++);
            continue;
        }
        char32_t code_point;
        const std::size_t length = DecodeUtf8Sequence(p, end, code_point);
        // (a well-formed U+FFFD has these same bytes)
        if (code_point == 0xFFFD) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(reinterpret_cast<const char*>(p), length);
        }
        p += length;
    }
    return out;
}

std::string ConvertToUTF8(const char* text, int64_t length) {
    if (text == nullptr) return std::string();
    if (length == SQL_NTS) return std::string(text);
    if (length <= 0) return std::string();
    return std::string(text, static_cast<size_t>(length));
}

std::string ConvertToUTF8(const unsigned char* text, int64_t length) {
    return ConvertToUTF8(reinterpret_cast<const char*>(text), length);
}

void ThrowUnreadableText(const char* what, TextOrigin origin, bool wide) {
    std::string message = std::string("The ") + what;
    if (origin == TextOrigin::ProgramBuffer) {
        message += wide ? " is not UTF-32 (wide text, SQL_C_WCHAR)." : " is not UTF-8 (narrow text, SQL_C_CHAR).";
    } else {
        message +=
            " is not valid in the encoding the driver manager passed it in (UTF-8 for narrow text, UTF-32 for wide "
            "text). Through iODBC's narrow calls the program must run in a UTF-8 locale (setlocale(LC_ALL, \"\") "
            "with LANG=C.UTF-8); from pyodbc through unixODBC, set pyodbc's encodings (setencoding, setdecoding).";
    }
    throw SqlException(message, "HY000", SQL_ERROR);
}

std::string ApplicationText(const wchar_t* text, int64_t length, const char* what, TextOrigin origin) {
    if (text == nullptr) return std::string();
    // The program's text may start at any address, as its buffers may (see
    // StoreUnit): each code unit is loaded as bytes. (wcslen would assume
    // an aligned text: glibc's reads the wrong length of one 2 bytes off.)
    const auto* const units = reinterpret_cast<const unsigned char*>(text);
    const auto unitAt = [units](int64_t i) {
        uint32_t c;
        std::memcpy(&c, units + static_cast<size_t>(i) * kUnit, kUnit);
        return c;
    };
    if (length == SQL_NTS) {
        length = 0;
        while (unitAt(length) != 0) ++length;
    } else if (length <= 0) {
        return std::string();
    }
    std::string out;
    out.reserve(static_cast<size_t>(length));
    for (int64_t i = 0; i < length; ++i) {
        const uint32_t c = unitAt(i);
        if (!IsScalarValue(c)) ThrowUnreadableText(what, origin, true);
        AppendUtf8(out, c);
    }
    return out;
}

void CheckApplicationText(std::string_view text, const char* what, TextOrigin origin) {
    if (IsAscii(reinterpret_cast<const unsigned char*>(text.data()), text.size())) return;
    for (size_t i = 0; i < text.size();) {
        const size_t size = Utf8CharacterAt(text, i);
        if (size == 0) ThrowUnreadableText(what, origin, false);
        i += size;
    }
}

std::string ApplicationText(const char* text, int64_t length, const char* what) {
    std::string out = ConvertToUTF8(text, length);
    CheckApplicationText(out, what, TextOrigin::CallArgument);
    return out;
}

std::string ApplicationText(const unsigned char* text, int64_t length, const char* what) {
    return ApplicationText(reinterpret_cast<const char*>(text), length, what);
}

std::string ApplicationText(const void* value, int64_t length, bool wide, const char* what) {
    if (!wide) return ApplicationText(static_cast<const char*>(value), length, what);
    const int64_t characters = length >= 0 ? length / static_cast<int64_t>(sizeof(wchar_t)) : length;
    return ApplicationText(static_cast<const wchar_t*>(value), characters, what);
}

std::string ConvertToUTF8(const wchar_t* text, int64_t length) {
    return ApplicationText(text, length, "text");
}

template <>
std::wstring ConvertFromUTF8<wchar_t>(const std::string& text) {
    // A text never holds more code points than bytes.
    std::wstring out(text.size(), L'\0');
    out.resize(string_converter_detail::DecodeUtf8Into(text, 0, out.size(), out.data()));
    return out;
}

void ThrowInvalidBufferLength() {
    throw SqlException("Invalid string or buffer length", "HY090", SQL_ERROR);
}

void ThrowStringRightTruncation() {
    Logger& logger = DriverLogger();
    if (logger.IsLoggingEnabled()) {
        try {
            logger.log(LogLevel::TRACE, "string_converter.cc", 291, "operator()",
                       "Exception thrown, message:", STRING_RIGHT_TRUNC_MESSAGE_, "code:", STRING_RIGHT_TRUNC_CODE_);
        } catch (const std::exception& e) {
            Logger::ReportFailure(&e);
        } catch (...) {
            Logger::ReportFailure(static_cast<const char*>(nullptr));
        }
    }
    throw SqlException(STRING_RIGHT_TRUNC_MESSAGE_, STRING_RIGHT_TRUNC_CODE_, SQL_SUCCESS_WITH_INFO);
}
