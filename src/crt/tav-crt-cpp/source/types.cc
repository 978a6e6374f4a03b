/*
 * Holds the basic helpers of the C++ layer: allocator choice, error codes, conversions to the C
 * buffer and cursor structs, and Base64. Most conversions only wrap the caller's memory, so that
 * memory must outlive the result; ByteBufNewCopy is the one that allocates. The Base64 functions
 * turn exceptions into a raised error and an empty result.
 */
#include <tav/crt/types.h>

#include <tav/common/encoding.h>

namespace Tav {
namespace Crt {

Allocator *g_allocator = tav_default_allocator();

Allocator *DefaultAllocatorImplementation() noexcept {
    return tav_default_allocator();
}

Allocator *DefaultAllocator() noexcept {
    return DefaultAllocatorImplementation();
}

// g_allocator is set during static initialisation, so code run earlier by another file's
// initialisers can still see null; the default allocator covers that case.
Allocator *ApiAllocator() noexcept {
    Allocator *allocator = g_allocator;
    return allocator != nullptr ? allocator : DefaultAllocator();
}

int LastError() noexcept {
    return tav_last_error();
}

// Never returns 0, so a failure for which no error was raised cannot be mistaken for success.
int LastErrorOrUnknown() noexcept {
    int error = tav_last_error();
    return error != 0 ? error : static_cast<int>(TAV_ERROR_UNKNOWN);
}

const char *ErrorDebugString(int error) noexcept {
    return tav_error_debug_str(error);
}

ByteBuf ByteBufFromCString(const char *text) noexcept {
    return tav_byte_buf_from_c_str(text);
}

// The buffer starts with length 0 and can be written through, so despite the const parameter the
// bytes must be writable.
ByteBuf ByteBufFromEmptyArray(const uint8_t *bytes, size_t capacity) noexcept {
    return tav_byte_buf_from_empty_array(const_cast<uint8_t *>(bytes), capacity);
}

ByteBuf ByteBufFromArray(const uint8_t *bytes, size_t length) noexcept {
    return tav_byte_buf_from_array(bytes, length);
}

// The caller owns the copy and releases it with ByteBufDelete. On failure the result is a zeroed
// buffer.
ByteBuf ByteBufNewCopy(Allocator *allocator, const uint8_t *bytes, size_t length) {
    ByteBuf buffer{};
    ByteCursor source = tav_byte_cursor_from_array(bytes, length);
    if (tav_byte_buf_init_copy_from_cursor(&buffer, allocator, source)) {
        return ByteBuf{};
    }
    return buffer;
}

void ByteBufDelete(ByteBuf &buffer) {
    tav_byte_buf_clean_up(&buffer);
}

ByteCursor ByteCursorFromCString(const char *text) noexcept {
    return tav_byte_cursor_from_c_str(text);
}

// Uses the stored size, so embedded zero bytes are kept, unlike with ByteCursorFromCString.
ByteCursor ByteCursorFromString(const String &text) noexcept {
    return tav_byte_cursor_from_array(text.data(), text.size());
}

ByteCursor ByteCursorFromStringView(const StringView &view) noexcept {
    return tav_byte_cursor_from_array(view.data(), view.size());
}

ByteCursor ByteCursorFromByteBuf(const ByteBuf &buffer) noexcept {
    return tav_byte_cursor_from_buf(&buffer);
}

ByteCursor ByteCursorFromArray(const uint8_t *bytes, size_t length) noexcept {
    return tav_byte_cursor_from_array(bytes, length);
}

String Base64Encode(const Vector<uint8_t> &bytes) noexcept {
    try {
        ByteCursor source = tav_byte_cursor_from_array(bytes.data(), bytes.size());
        size_t encoded_length = 0;
        if (tav_base64_compute_encoded_len(bytes.size(), &encoded_length)) {
            return String();
        }
        String encoded(encoded_length, '\0');
        ByteBuf output = tav_byte_buf_from_empty_array(&encoded[0], encoded.size());
        if (tav_base64_encode(&source, &output)) {
            return String();
        }
        // Shrinks the string to what was actually written; three input bytes give four characters.
        encoded.resize(output.len);
        // Base64 text contains no zero byte, so one at the end can only be a terminator counted in
        // the length, and it is dropped.
        if (!encoded.empty() && encoded.back() == '\0') {
            encoded.pop_back();
        }
        return encoded;
    } catch (...) {
        tav_raise_error(TAV_ERROR_OOM);
        return String();
    }
}

// Empty input and failed decoding both return an empty vector. The size is computed from the text
// first and then cut to the bytes written: "TWFu" gives three bytes, "TQ==" one.
Vector<uint8_t> Base64Decode(const String &text) noexcept {
    try {
        ByteCursor source = tav_byte_cursor_from_array(text.data(), text.size());
        size_t decoded_length = 0;
        if (tav_base64_compute_decoded_len(&source, &decoded_length)) {
            return Vector<uint8_t>();
        }
        Vector<uint8_t> decoded(decoded_length);
        ByteBuf output = tav_byte_buf_from_empty_array(decoded.data(), decoded.size());
        if (tav_base64_decode(&source, &output)) {
            return Vector<uint8_t>();
        }
        decoded.resize(output.len);
        return decoded;
    } catch (...) {
        tav_raise_error(TAV_ERROR_OOM);
        return Vector<uint8_t>();
    }
}

} // namespace Crt
} // namespace Tav
