#include "string_converter.h"

#include <cwchar>
#include <stdexcept>

const char* const STRING_RIGHT_TRUNC_MESSAGE_ = "String data, right-truncated";
const char* const STRING_RIGHT_TRUNC_CODE_ = "01004";

namespace {

bool IsScalarValue(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

void AppendUTF8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::string ConvertToUTF8(const char* text, int64_t length) {
    if (text == nullptr) return std::string();
    if (length == SQL_NTS) return std::string(text);
    if (length <= 0) return std::string();
    return std::string(text, static_cast<size_t>(length));
}

std::string ConvertToUTF8(const unsigned char* text, int64_t length) {
    return ConvertToUTF8(reinterpret_cast<const char*>(text), length);
}

std::string ConvertToUTF8(const wchar_t* text, int64_t length) {
    if (text == nullptr) return std::string();
    if (length == SQL_NTS) {
        length = static_cast<int64_t>(std::wcslen(text));
    } else if (length <= 0) {
        return std::string();
    }
    std::string out;
    out.reserve(static_cast<size_t>(length));
    for (int64_t i = 0; i < length; ++i) {
        const uint32_t c = static_cast<uint32_t>(text[i]);
        if (!IsScalarValue(c)) throw std::range_error("wstring_convert: to_bytes error");
        AppendUTF8(out, c);
    }
    return out;
}

template <>
std::wstring ConvertFromUTF8<wchar_t>(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        uint32_t c;
        size_t extra;
        uint32_t min;
        if (b < 0x80) {
            c = b;
            extra = 0;
            min = 0;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            extra = 1;
            min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            extra = 2;
            min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            extra = 3;
            min = 0x10000;
        } else {
            throw std::range_error("wstring_convert: from_bytes error");
        }
        if (extra > 0 && i + extra >= n) throw std::range_error("wstring_convert: from_bytes error");
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char cont = p[i + k];
            if ((cont & 0xC0) != 0x80) throw std::range_error("wstring_convert: from_bytes error");
            c = (c << 6) | (cont & 0x3F);
        }
        if (c < min || !IsScalarValue(c)) throw std::range_error("wstring_convert: from_bytes error");
        out += static_cast<wchar_t>(c);
        i += extra + 1;
    }
    return out;
}

void ThrowStringRightTruncation() {
    Logger& logger = DriverLogger();
    if (logger.IsLoggingEnabled()) {
        try {
            logger.log(LogLevel::TRACE, "string_converter.cc", 291, "operator()", "Exception thrown, message:",
                       STRING_RIGHT_TRUNC_MESSAGE_, "code:", STRING_RIGHT_TRUNC_CODE_);
        } catch (const std::exception& e) {
            Logger::ReportFailure(&e);
        } catch (...) {
            Logger::ReportFailure(static_cast<const char*>(nullptr));
        }
    }
    throw SqlException(STRING_RIGHT_TRUNC_MESSAGE_, STRING_RIGHT_TRUNC_CODE_, SQL_SUCCESS_WITH_INFO);
}
